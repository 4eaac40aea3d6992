/*
 * Table-driven tests for the text helpers: each test lists inputs and expected results and loops
 * over them, with SCOPED_TRACE naming the failing case. The lower-case and quote tables sit at
 * namespace scope so the locale test can run them again under several process locales. Cases sit
 * on boundaries: the neighbours of space ranges, invalid, truncated, overlong and surrogate UTF-8,
 * zero-width and wide characters, and exact wrap points. The clipping test also measures every
 * result with ScreenRows.
 */
#include "platform/text.h"

#include <algorithm>
#include <clocale>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

using Words = std::vector<std::string>;

TEST(Text, IsSpaceFollowsWhiteSpaceProperty) {
  // 0x2000, 0x2005 and 0x200A sample the start, middle and end of the span IsSpace accepts as a
  // range.
  const char32_t spaces[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,  0x1680,
                             0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t r : spaces) {
    SCOPED_TRACE(static_cast<unsigned>(r));
    EXPECT_TRUE(IsSpace(r));
  }
  // Neighbours of the ranges, invisible characters without the property, and the
  // Mongolian vowel separator, which lost the property in Unicode 6.3.
  const char32_t others[] = {0x00,   0x08,   0x0E,   0x1F,   0x21,   0x84,   0x86,   0x9F, 0xA1,
                             0x180E, 0x1FFF, 0x200B, 0x2060, 0x2FFF, 0x3001, 0xFEFF, 'a',  0x10FFFF};
  for (char32_t r : others) {
    SCOPED_TRACE(static_cast<unsigned>(r));
    EXPECT_FALSE(IsSpace(r));
  }
}

TEST(Text, TrimSpace) {
  struct Case {
    std::string in, want;
  };
  // Invalid bytes count as content, so trimming stops at them. "\xc2\xa0" is a valid U+00A0 and is
  // trimmed away entirely.
  const Case cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"\r\nline\r\n", "line"},
      {"  a b  ", "a b"},
      {"\u00a0x\u3000", "x"},
      {"\u0085ab c\u2029", "ab c"},
      {"\u1680\u2000\u200a\u202f\u205f\u2028", ""},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not white space
      {"\xc3 ", "\xc3"},                   // a lone lead byte is kept
      {" \xc3", "\xc3"},
      {" \xe2\x80", "\xe2\x80"},   // truncated U+2000: not a space, both bytes kept
      {"\xc0\xa0x", "\xc0\xa0x"},  // overlong blank is invalid, not a space
      {"\xc2\xa0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(TrimSpace(c.in), c.want);
  }
}

TEST(Text, Fields) {
  struct Case {
    std::string in;
    Words want;
  };
  // In "\xe2\x80 \xe2\x80\x80z", the first pair fails on the space and becomes two invalid bytes,
  // forming one field. E2 80 80 is U+2000, a separator, which leaves "z" alone.
  const Case cases[] = {
      {"", {}},
      {" \t\n ", {}},
      {"one", {"one"}},
      {"  a  b\tc\n", {"a", "b", "c"}},
      {"a\u00a0b\u3000c\u0085d", {"a", "b", "c", "d"}},
      {"\u2028x\u2029", {"x"}},
      {"x\xc3 y", {"x\xc3", "y"}},
      {"\xe2\x80 \xe2\x80\x80z", {"\xe2\x80", "z"}},
      {"\u200b", {"\u200b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(Fields(c.in), c.want);
  }
}

struct LowerCase {
  std::string in, want;
};
// Read by both ToLowerUsesSimpleMapping and ResultsDoNotDependOnLocale. The first two entries take
// the ASCII-only path, and the rest decode rune by rune. The invalid entries check that bad bytes
// are copied while nearby ASCII letters are still lowered.
const LowerCase kLowerCases[] = {
    {"", ""},
    {"ABC xyz 123 @[`{", "abc xyz 123 @[`{"},
    {"ÀÉÎÕÜ", "àéîõü"},
    {"İstanbul", "istanbul"},  // U+0130 takes the simple mapping: plain i, no combining dot
    {"I ı", "i ı"},            // never the Turkish dotless i, and ı stays
    {"ΣΑΣ ς", "σασ ς"},        // no final-sigma context
    {"ПРИВЕТ Ёж", "привет ёж"},
    {"Āā Ĳ", "āā ĳ"},               // alternating upper/lower blocks: lower ones stay
    {"Ǆ ǅ ǆ", "ǆ ǆ ǆ"},             // upper and title case both map to ǆ
    {"\u212a\u2126\u1e9e", "kωß"},  // Kelvin, Ohm, capital sharp s
    {"\u13a0\u1c90", "\uab70\u10d0"},
    {"\U00010400\U0001e900", "\U00010428\U0001e922"},  // above U+10000
    {"\uffff\U00010000", "\uffff\U00010000"},
    {"A\xc3"
     "B",
     "a\xc3"
     "b"},
    {"\xe2\x84X", "\xe2\x84x"},          // truncated Kelvin sign is copied
    {"\xed\xa0\x80Q", "\xed\xa0\x80q"},  // surrogate
    {"\xc1\x81", "\xc1\x81"},            // overlong A stays as bytes
    {"\xff\xfe", "\xff\xfe"},
};

TEST(Text, ToLowerUsesSimpleMapping) {
  for (const LowerCase& c : kLowerCases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(ToLower(c.in), c.want);
  }
}

struct QuoteCase {
  std::string in, want;
};
const QuoteCase kQuoteCases[] = {
    {"", R"("")"},
    {"abc", R"("abc")"},
    {"a\"b\\c", R"("a\"b\\c")"},
    {"it's", R"("it's")"},
    {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
    {std::string("\x00\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
    {"é日本 ok", "\"é日本 ok\""},
    {"e\u0301", "\"e\u0301\""},  // combining mark is printable
    {"\u00a0\u0085\u3000", R"("\u00a0\u0085\u3000")"},
    {"\u00ad\u200b\ufeff", R"("\u00ad\u200b\ufeff")"},
    {"\u0378\ue000\uffff", R"("\u0378\ue000\uffff")"},  // unassigned, private use, noncharacter
    {"\U00010000", "\"\U00010000\""},
    {"\U000e0001\U0010ffff", R"("\U000e0001\U0010ffff")"},
    {"\ufffd", "\"\ufffd\""},
    {"\xc3", R"("\xc3")"},
    {"\xc3(", R"("\xc3(")"},
    {"\xe2\x82", R"("\xe2\x82")"},
    {"\xe2\x82\xac", "\"€\""},
    {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
    {"\xc0\xaf\xe0\x80\xaf", R"("\xc0\xaf\xe0\x80\xaf")"},
    {"\xf0\x80\x80\xaf", R"("\xf0\x80\x80\xaf")"},
    {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
    {"\x80\xbf\xff", R"("\x80\xbf\xff")"},
};

TEST(Text, Quote) {
  for (const QuoteCase& c : kQuoteCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(Text, QuoteByte) {
  struct Case {
    unsigned char in;
    std::string want;
  };
  // '"' stays bare inside single quotes, and '\'' is escaped. Bytes 0x80 and above are read as
  // Latin-1 code points, so 0x80 and 0xAD are escaped while 0xE9 and 0xFF print.
  const Case cases[] = {
      {'x', "'x'"},        {' ', "' '"},          {'\'', R"('\'')"},     {'"', R"('"')"},
      {'\\', R"('\\')"},   {'\n', R"('\n')"},     {0x00, R"('\x00')"},   {0x1b, R"('\x1b')"},
      {0x7f, R"('\x7f')"}, {0x80, R"('\u0080')"}, {0xa0, R"('\u00a0')"}, {0xad, R"('\u00ad')"},
      {0xe9, "'é'"},       {0xff, "'ÿ'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.in));
    EXPECT_EQ(QuoteByte(c.in), c.want);
  }
}

TEST(Text, QuoteList) {
  struct Case {
    Words in;
    std::string want;
  };
  // Back quotes hold tab, no-break space, a double quote and the empty word. A newline, DEL, a C1
  // control, a BOM or an invalid byte sends the word to Quote, and each word is decided on its
  // own.
  const Case cases[] = {
      {{}, "[]"},
      {{"nosuch"}, "[`nosuch`]"},
      {{"a b", "c"}, "[`a b` `c`]"},
      {{""}, "[``]"},
      {{"x`y"}, R"(["x`y"])"},
      {{"a\"b", "é"}, "[`a\"b` `é`]"},
      {{"a\tb"}, "[`a\tb`]"},
      {{"\u00a0"}, "[`\u00a0`]"},
      {{"a\nb", "ok"}, R"(["a\nb" `ok`])"},
      {{"\x7f"}, R"(["\x7f"])"},
      {{"\u0085"}, R"(["\u0085"])"},
      {{"\ufeffx"}, R"(["\ufeffx"])"},
      {{"\xc3"}, R"(["\xc3"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(QuoteList(c.in), c.want);
  }
}

TEST(Text, EscapeControlsMasksWhatDrivesATerminal) {
  struct Case {
    std::string in, want;
  };
  // In "\xe2\x82", E2 is an invalid byte above 0x9F and is kept, while 82 falls in 0x80..0x9F and
  // is escaped. C3 9B is valid U+00DB, so its 9B stays.
  const Case cases[] = {
      // Kept byte for byte.
      {"", ""},
      {"nginx: syntax is ok\nnext\tcolumn\n", "nginx: syntax is ok\nnext\tcolumn\n"},
      {"dos line\r\nend\r\n", "dos line\r\nend\r\n"},
      {"caf\u00e9 \u00a0 \u2028 \U0001f512 back\\slash", "caf\u00e9 \u00a0 \u2028 \U0001f512 back\\slash"},
      {"\xa0\xff stray high bytes", "\xa0\xff stray high bytes"},
      // C0, DEL and a lone CR.
      {"\x1b]0;owned\a\x1b[2J\x1b[?25l", "\\x1b]0;owned\\a\\x1b[2J\\x1b[?25l"},
      {"progress\rover", "progress\\rover"},
      {"ends in CR\r", "ends in CR\\r"},
      {"\r\r\n", "\\r\r\n"},
      {std::string("nul\0here", 8), "nul\\x00here"},
      {"\b\f\v\x7f", "\\x08\\x0c\\x0b\\x7f"},
      // C1 as characters and as raw bytes outside UTF-8; a continuation byte inside a valid
      // sequence is left alone.
      {"\u009b2J \u0085 \u009f", "\\u009b2J \\u0085 \\u009f"},
      {"\x9b"
       "2J \x80",
       "\\x9b2J \\x80"},
      {"\xc3\x9b", "\xc3\x9b"},
      {"\xe2\x82", "\xe2\\x82"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(EscapeControls(c.in), c.want);
  }
}

TEST(Text, RuneWidth) {
  struct Case {
    char32_t r;
    int want;
    const char* what;
  };
  // Tab and DEL take 0 columns. U+302A is both wide and zero-width and comes out 0, because zero
  // width is checked first.
  const Case cases[] = {
      {'a', 1, "ASCII letter"},
      {0x00, 0, "NUL"},
      {'\t', 0, "tab"},
      {0x7F, 0, "DEL"},
      {0x85, 0, "C1 control"},
      {0xA0, 1, "no-break space"},
      {0xAD, 1, "soft hyphen, a format character that is drawn"},
      {0x0600, 1, "prepended concatenation mark"},
      {0x0301, 0, "combining acute accent"},
      {0x20DD, 0, "enclosing circle"},
      {0x0E31, 0, "Thai vowel sign above"},
      {0x0903, 1, "spacing combining mark"},
      {0x200B, 0, "zero width space"},
      {0x200D, 0, "zero width joiner"},
      {0xFE0F, 0, "variation selector 16"},
      {0xFEFF, 0, "byte order mark"},
      {0xE0041, 0, "tag letter"},
      {0x1100, 2, "Hangul leading consonant"},
      {0x1160, 0, "Hangul medial vowel filler"},
      {0x11A8, 0, "Hangul final consonant"},
      {0xAC00, 2, "Hangul syllable"},
      {0x8A3C, 2, "CJK ideograph"},
      {0x3042, 2, "hiragana"},
      {0x3000, 2, "ideographic space"},
      {0x302A, 0, "ideographic tone mark, wide but combining"},
      {0xFF21, 2, "fullwidth Latin letter"},
      {0xFF61, 1, "halfwidth katakana punctuation"},
      {0x20000, 2, "CJK extension B"},
      {0x2FFFD, 2, "unassigned in plane 2"},
      {0x0378, 1, "unassigned elsewhere"},
      {0x1F510, 2, "emoji lock"},
      {0x1F680, 2, "emoji rocket"},
      {0x231A, 2, "watch, emoji presentation"},
      {0x2764, 1, "heavy heart, text presentation"},
      {0x1F1E6, 1, "regional indicator"},
      {0x2191, 1, "arrow, ambiguous width"},
      {0x2588, 1, "full block, ambiguous width"},
      {0x10FFFF, 1, "last code point"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(RuneWidth(c.r), c.want);
  }
}

TEST(Text, ScreenRows) {
  struct Case {
    std::string line;
    std::size_t columns;
    std::size_t want;
  };
  const std::string cjk = "\u8a3c\u660e\u66f8";  // three ideographs, two columns each
  // 120 x's at 40 columns take exactly 3 rows because the wrap is deferred, while 130 take 4. For
  // "ab" plus three ideographs at width 3: b leaves col 2, and each ideograph then needs 2 more
  // columns than fit, so it opens a new row, giving 4. The emoji host fills exactly 16 columns,
  // two for each emoji.
  const Case cases[] = {
      {"", 10, 1},
      {"abc", 3, 1},  // the wrap waits for a next character that never comes
      {"abcd", 3, 2},
      {std::string(130, 'x'), 40, 4},
      {std::string(120, 'x'), 40, 3},
      {"\x1b[2mabc\x1b[0m", 3, 1},
      {"\x1b[12A\x1b[J\x1b[1;32mab\x1b[0m", 2, 1},
      {cjk, 6, 1},
      {cjk, 5, 2},
      {"ab" + cjk, 3, 4},  // an ideograph never straddles two rows: each moves to the next one
      {cjk, 1, 3},
      {"e\u0301e\u0301e\u0301", 3, 1},
      {"\U0001f510\U0001f680.example.com", 16, 1},
      {"\U0001f510\U0001f680.example.com", 15, 2},
      {"ab\xff", 2, 2},  // an invalid byte shows as one replacement character
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.line) + " at " + std::to_string(c.columns));
    EXPECT_EQ(ScreenRows(c.line, c.columns), c.want);
  }
}

TEST(Text, ClipToRows) {
  struct Case {
    std::string line;
    std::size_t columns, rows;
    std::string want;
  };
  // The ideograph row at width 5 keeps two: the third would leave no room for the ellipsis. With 0
  // rows, treated as 1, at width 1, even the first letter leaves the ellipsis on row 2, so only
  // "…" remains. The combining accent has width 0 and stays with its e.
  const Case cases[] = {
      {"abcdef", 3, 2, "abcdef"},
      {"abcdefgh", 3, 2, "abcde…"},
      {"\x1b[32mabcdefgh\x1b[0m", 3, 2, "\x1b[32mabcde…\x1b[0m"},
      {"\u8a3c\u660e\u66f8\u30c6", 5, 1, "\u8a3c\u660e…"},
      {"\u8a3c\u660e\u66f8", 4, 1, "\u8a3c…"},
      {"e\u0301e\u0301e\u0301", 2, 1, "e\u0301…"},
      {"abc", 1, 0, "…"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Quote(c.line));
    std::string got = ClipToRows(c.line, c.columns, c.rows);
    EXPECT_EQ(got, c.want);
    // The clipped result itself must fit, checked with the same row count the function uses.
    EXPECT_LE(ScreenRows(got, c.columns), std::max<std::size_t>(c.rows, 1));
  }
}

// The process locale must not leak into any result.
TEST(Text, ResultsDoNotDependOnLocale) {
  // Copied at once, because the string setlocale returns may be overwritten by the next call.
  std::string saved = std::setlocale(LC_ALL, nullptr);
  int tried = 0;
  for (const char* name : {"C.UTF-8", "C.utf8", "C", "tr_TR.UTF-8"}) {
    // Locales that are not installed are skipped. "C" always exists, so reaching two needs at
    // least one of the others; tr_TR differs in how it cases I.
    if (std::setlocale(LC_ALL, name) == nullptr) continue;
    ++tried;
    SCOPED_TRACE(name);
    for (const LowerCase& c : kLowerCases) EXPECT_EQ(ToLower(c.in), c.want) << Quote(c.in);
    for (const QuoteCase& c : kQuoteCases) EXPECT_EQ(Quote(c.in), c.want);
    EXPECT_EQ(TrimSpace("\u00a0x\u3000"), "x");
    EXPECT_EQ(Fields("a\u0085b"), (Words{"a", "b"}));
    EXPECT_EQ(QuoteByte(0xe9), "'é'");
  }
  // Restored so later tests in the same process run under the starting locale.
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_GE(tried, 2);
}

}  // namespace
}  // namespace platform
