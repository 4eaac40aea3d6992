# Writes the file IN to OUT as a C++ raw string literal, for an #include in place of the literal.
file(READ "${IN}" text)
string(FIND "${text}" ")KEYFERRY_TEXT\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${IN} holds the literal's own delimiter")
endif()
file(WRITE "${OUT}.tmp" "R\"KEYFERRY_TEXT(${text})KEYFERRY_TEXT\"\n")
file(RENAME "${OUT}.tmp" "${OUT}")
