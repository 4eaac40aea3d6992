// Text helpers that do not depend on the process locale: Unicode white space and
// lower case over UTF-8, and the quoted forms used in messages (%q, %#q).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Appends the UTF-8 encoding of one code point.
void AppendRune(std::string& out, char32_t r);

// True for the code points with the Unicode White_Space property.
bool IsSpace(char32_t r);
// Removes leading and trailing Unicode white space; invalid UTF-8 bytes are not space.
std::string_view TrimSpace(std::string_view s);
// Lower case by Unicode simple case mapping, one code point at a time; invalid bytes kept.
std::string ToLower(std::string_view s);
// Splits at runs of Unicode white space; no empty fields.
std::vector<std::string> Fields(std::string_view s);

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
