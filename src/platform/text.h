// Text helpers that do not depend on the process locale: Unicode white space and
// lower case over UTF-8, the quoted forms used in messages (%q, %#q), and the room text
// takes on a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Appends the UTF-8 encoding of one code point.
void AppendRune(std::string& out, char32_t r);

// One step of UTF-8 decoding at the front of `s`, which is not empty. Anything but the shortest
// encoding of a Unicode scalar value (an overlong form, a surrogate, a value past U+10FFFF) is
// invalid.
struct Utf8Step {
  enum class Kind { kRune, kInvalid, kTruncated };
  Kind kind;
  char32_t rune;  // for Kind::kRune
  // The bytes the step covers: the encoding of the rune; for an invalid sequence its bytes up to
  // and including the first offending one; all of `s` when it ends inside a valid beginning.
  std::size_t size;
};
Utf8Step DecodeUtf8(std::string_view s);

// True for the code points with the Unicode White_Space property.
bool IsSpace(char32_t r);
// Removes leading and trailing Unicode white space; invalid UTF-8 bytes are not space.
std::string_view TrimSpace(std::string_view s);
// Lower case by Unicode simple case mapping, one code point at a time; invalid bytes kept.
std::string ToLower(std::string_view s);
// Splits at runs of Unicode white space; no empty fields.
std::vector<std::string> Fields(std::string_view s);

// The columns a code point takes on a terminal: 2 for East Asian wide and fullwidth characters
// (CJK, most emoji), 0 for combining marks, format and control characters, 1 otherwise.
int RuneWidth(char32_t r);
// The screen rows `line` takes when written from the first column of a terminal `columns`
// wide: at least 1. Escape sequences take no room; an invalid byte takes one column.
std::size_t ScreenRows(std::string_view line, std::size_t columns);
// `line` cut short with "…" so that it takes at most `rows` rows (at least 1); its escape
// sequences are all kept, so a style it ends stays ended. Unchanged when it already fits.
std::string ClipToRows(std::string_view line, std::size_t columns, std::size_t rows);

// The %q form: the text in double quotes with backslash escapes.
std::string Quote(std::string_view s);
// The %q form of a single byte value: the character in single quotes.
std::string QuoteByte(unsigned char c);
// Text from another host made safe to print on a terminal: ESC, BEL, a CR not followed by LF,
// the other C0 controls but LF and TAB, DEL, the C1 controls U+0080..U+009F and the raw bytes
// 0x80..0x9F outside valid UTF-8 are shown escaped ("\x1b", "\a", "\r", "\u009b", "\x9b");
// everything else, CR LF included, is kept byte for byte.
std::string EscapeControls(std::string_view s);

// The %#q form of a list of words: "[`a` `b`]", double quotes where back quotes cannot hold a word.
std::string QuoteList(const std::vector<std::string>& words);

}  // namespace platform
