# Writes the file IN to OUT as a C++ raw string literal, for an #include in place of the literal.
# With STRIP_COMMENTS, lines that hold only a shell comment are left out: the text travels on
# every command and lands in the server's sudo log.
file(READ "${IN}" text)
if(STRIP_COMMENTS)
  string(REGEX REPLACE "(^|\n)[ ]*#[^\n]*" "" text "${text}")
  string(REGEX REPLACE "^\n+" "" text "${text}")
endif()
string(FIND "${text}" ")KEYFERRY_TEXT\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the literal's own delimiter")
endif()
file(WRITE "${OUT}.tmp" "R\"KEYFERRY_TEXT(${text})KEYFERRY_TEXT\"\n")
file(RENAME "${OUT}.tmp" "${OUT}")
