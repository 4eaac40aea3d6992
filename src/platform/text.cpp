/*
 * Decodes UTF-8 with DecodeUtf8, and every helper here walks its input through decodeRune, which
 * turns a bad or cut-off sequence into a single byte so each loop advances by at least one. Case
 * mapping, printability and width look code points up in range tables sorted by their upper bound,
 * using std::lower_bound. Quote, QuoteByte and QuoteList share appendEscapedRune for the backslash
 * form. ScreenRows and ClipToRows both split a line into escape sequences and characters with
 * nextPiece and move a ScreenPos, so they agree on where rows break.
 */
#include "platform/text.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include <fmt/format.h>

namespace platform {
namespace {

// An inclusive range lo..hi; tables of these are searched by hi, so they must be sorted and must
// not overlap.
struct RuneRange {
  char32_t lo;
  char32_t hi;
};

// Code points lo..hi, taken every stride from lo, map to themselves plus delta; a stride of 2 lets
// one run cover alternating upper/lower pairs. stride must be at least 1, because simpleLower
// takes a remainder by it.
struct LowerRun {
  char32_t lo;
  char32_t hi;
  std::uint8_t stride;
  std::int32_t delta;
};

#include "platform/unicode_tables.inc"

// A step of UTF-8 decoding for the text helpers: an invalid or cut-off sequence is one invalid byte.
struct Decoded {
  char32_t rune;
  std::size_t size;
  bool valid;
};

// Both kTruncated and kInvalid become one byte of size 1, with rune holding that byte's value, so
// callers resume at the next byte. For "\xe2\x82" callers see two invalid steps rather than the
// two-byte truncated step. EscapeControls reads the raw byte from rune. s must not be empty.
Decoded decodeRune(std::string_view s) {
  const Utf8Step step = DecodeUtf8(s);
  if (step.kind == Utf8Step::Kind::kRune) return {step.rune, step.size, true};
  return {static_cast<unsigned char>(s[0]), 1, false};
}

// Finds the first run whose hi is at least r; r is unchanged when it lies below that run's lo or
// off its stride. With a run {0x100, 0x12F, 2, 1}, r 0x100 gives 0x101, and 0x101 stays because
// (0x101 - 0x100) % 2 is 1.
char32_t simpleLower(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  auto it = std::lower_bound(std::begin(kLower), std::end(kLower), r,
                             [](const LowerRun& run, char32_t v) { return run.hi < v; });
  if (it == std::end(kLower) || r < it->lo || (r - it->lo) % it->stride != 0) return r;
  return static_cast<char32_t>(static_cast<std::int32_t>(r) + it->delta);
}

template <std::size_t N>
bool inRanges(const RuneRange (&ranges)[N], char32_t r) {
  // The search stops at the first range ending at or after r; a value in a gap lands on the next
  // range, whose lo is above r, and fails the second test.
  auto it = std::lower_bound(std::begin(ranges), std::end(ranges), r,
                             [](const RuneRange& range, char32_t v) { return range.hi < v; });
  return it != std::end(ranges) && r >= it->lo;
}

bool isPrintable(char32_t r) {
  // Only space through tilde; C0 controls and DEL fall through so appendEscapedRune escapes them.
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return inRanges(kPrintable, r);
}

void appendEscapedRune(std::string& out, char32_t r, char quote) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (isPrintable(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < 0x20 || r == 0x7F) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
  } else if (r < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
  }
}

// Back quotes carry no escapes, so they can only hold text that shows as itself.
bool canBackquote(std::string_view s) {
  while (!s.empty()) {
    Decoded d = decodeRune(s);
    s.remove_prefix(d.size);
    if (!d.valid || d.rune == '`' || d.rune == 0xFEFF) return false;
    // C0 controls, DEL and the C1 range U+0080..U+009F are all refused, apart from tab; an empty
    // string passes and becomes "``".
    bool control = d.rune < 0x20 || (d.rune >= 0x7F && d.rune <= 0x9F);
    if (control && d.rune != '\t') return false;
  }
  return true;
}

// One piece of a line as a terminal takes it: an escape sequence, or one character.
struct Piece {
  std::size_t size;
  int width;
  bool escape;
};

// ESC [, parameter and intermediate bytes, one final byte; or ESC and one more byte.
std::size_t escapeSize(std::string_view s) {
  // Returns a byte count: a lone trailing ESC is 1, and ESC followed by anything but '[' (ESC ]
  // included) is 2, so what follows is measured as text. "\x1b[2J" gives 4. A byte outside the
  // parameter, intermediate and final ranges ends the sequence before it, so "\x1b[\n" gives 2. An
  // unfinished sequence takes the rest.
  if (s.size() < 2) return s.size();
  if (s[1] != '[') return 2;
  for (std::size_t i = 2; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x40 && c <= 0x7E) return i + 1;
    if (c < 0x20 || c > 0x3F) return i;
  }
  return s.size();
}

// s must not be empty; an escape sequence is reported with width 0 so callers can skip it.
Piece nextPiece(std::string_view s) {
  if (s[0] == '\x1b') return {escapeSize(s), 0, true};
  Decoded d = decodeRune(s);
  // Terminals show an invalid byte as one replacement character.
  return {d.size, d.valid ? RuneWidth(d.rune) : 1, false};
}

// Where the next character goes on a terminal `columns` wide, rows counted from 1.
struct ScreenPos {
  // Starts at 1, so an empty line still takes one row.
  std::size_t row = 1;
  // Columns used in the current row; it can equal the row width after a full row, because the wrap
  // waits.
  std::size_t col = 0;

  // A full row wraps only when another character comes (terminals defer the wrap), and a wide
  // character that no longer fits in the row starts the next one.
  void advance(int width, std::size_t columns) {
    // Zero-width characters never wrap, even on a full row, so a combining mark stays with its
    // base.
    if (width == 0) return;
    auto w = static_cast<std::size_t>(width);
    // A width of 0 counts as 1. At column 0 a character wider than the row is placed anyway: three
    // ideographs at width 1 take rows 1, 2 and 3.
    if (col > 0 && col + w > std::max<std::size_t>(columns, 1)) {
      ++row;
      col = 0;
    }
    col += w;
  }
};

}  // namespace

int RuneWidth(char32_t r) {
  // Printable ASCII takes 1 column and C0 controls 0; DEL and the C1 range up to 0x9F take 0.
  if (r < 0x7F) return r >= 0x20 ? 1 : 0;
  if (r < 0xA0) return 0;
  // The zero-width table is consulted before the wide one, so a code point in both counts 0.
  if (inRanges(kZeroWidth, r)) return 0;
  return inRanges(kWide, r) ? 2 : 1;
}

// For "abcd" at width 3, c leaves col at 3 on row 1, and d wraps to row 2, so the result is 2.
std::size_t ScreenRows(std::string_view line, std::size_t columns) {
  ScreenPos pos;
  for (std::size_t i = 0; i < line.size();) {
    Piece p = nextPiece(line.substr(i));
    if (!p.escape) pos.advance(p.width, columns);
    i += p.size;
  }
  return pos.row;
}

std::string ClipToRows(std::string_view line, std::size_t columns, std::size_t rows) {
  // A rows value of 0 is treated as 1.
  rows = std::max<std::size_t>(rows, 1);
  if (ScreenRows(line, columns) <= rows) return std::string(line);
  std::string out;
  ScreenPos pos;
  bool cut = false;
  // Each character is kept only if a one-column ellipsis placed after it still fits within rows.
  // The first character that fails is replaced by "…", and every later character is dropped.
  // Escape sequences are copied all the way to the end, so a trailing reset survives the cut. For
  // "abcdefgh" at width 3 and 2 rows, f would leave the ellipsis on row 3, so the output is
  // "abcde…".
  for (std::size_t i = 0; i < line.size();) {
    Piece p = nextPiece(line.substr(i));
    std::string_view bytes = line.substr(i, p.size);
    i += p.size;
    if (p.escape) {
      out += bytes;
      continue;
    }
    if (cut) continue;
    ScreenPos next = pos;
    next.advance(p.width, columns);
    ScreenPos after = next;
    after.advance(1, columns);  // the ellipsis must still fit behind it
    if (after.row > rows) {
      out += "…";
      cut = true;
      continue;
    }
    out += bytes;
    pos = next;
  }
  return out;
}

Utf8Step DecodeUtf8(std::string_view s) {
  const auto lead = static_cast<unsigned char>(s[0]);
  // Lead bytes 0x80..0xC1 (continuations and overlong two-byte leads) and 0xF5..0xFF fall to the
  // invalid branch below with size 1.
  if (lead < 0x80) return {Utf8Step::Kind::kRune, lead, 1};
  std::size_t len = 0;
  char32_t r = 0;
  // The allowed range of the second byte rules out overlong forms, surrogates and values past
  // U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
    r = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
    r = lead & 0x0F;
    // Lead bytes E0, ED, F0 and F4 narrow the second byte to A0..BF, 80..9F, 90..BF and 80..8F.
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
    r = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return {Utf8Step::Kind::kInvalid, 0, 1};
  }
  for (std::size_t i = 1; i < len; ++i) {
    // When input ends early, size is all the remaining bytes, which is fewer than len.
    if (i >= s.size()) return {Utf8Step::Kind::kTruncated, 0, s.size()};
    const auto b = static_cast<unsigned char>(s[i]);
    // Size counts through the offending byte, so "\xc3(" is one invalid step of 2.
    if (b < lo || b > hi) return {Utf8Step::Kind::kInvalid, 0, i + 1};
    // The narrowed range applies only to the second byte; later continuations take any of 80..BF.
    lo = 0x80;
    hi = 0xBF;
    // Trace for E2 82 AC: r starts at 0x2, becomes 0x82, then (0x82 << 6) | 0x2C = 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  return {Utf8Step::Kind::kRune, r, len};
}

void AppendRune(std::string& out, char32_t r) {
  // The byte count depends only on the value; for example, 0xE9 becomes C3 A9.
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool IsSpace(char32_t r) {
  switch (r) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The U+2000..U+200A run is tested as a span instead of listed case by case.
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  // begin is the first offset of a non-space or invalid byte, and end is the end of the last one.
  // When there is none, begin stays s.size() and end stays 0, so the empty view is returned. The
  // result views s.
  std::size_t begin = s.size(), end = 0;
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = decodeRune(s.substr(i));
    if (!d.valid || !IsSpace(d.rune)) {
      begin = std::min(begin, i);
      end = i + d.size;
    }
    i += d.size;
  }
  return begin < end ? s.substr(begin, end - begin) : s.substr(0, 0);
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Pure ASCII skips decoding and the table search.
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    for (char c : s) out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c;
    return out;
  }
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = decodeRune(s.substr(i));
    if (d.valid) {
      AppendRune(out, simpleLower(d.rune));
    } else {
      // An invalid step always has size 1, so copying s[i] copies the whole step.
      out += s[i];
    }
    i += d.size;
  }
  return out;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  bool inField = false;
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = decodeRune(s.substr(i));
    // Invalid bytes count as non-space, so they join the surrounding field: "x\xc3 y" gives
    // "x\xc3" and "y".
    bool space = d.valid && IsSpace(d.rune);
    if (space && inField) fields.emplace_back(s.substr(start, i - start));
    if (!space && !inField) start = i;
    inField = !space;
    i += d.size;
  }
  if (inField) fields.emplace_back(s.substr(start));
  return fields;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    Decoded d = decodeRune(s.substr(i));
    if (d.valid) {
      appendEscapedRune(out, d.rune, '"');
    } else {
      // Each invalid byte is escaped on its own, including bytes of 0x80 and above.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    }
    i += d.size;
  }
  out += '"';
  return out;
}

std::string QuoteByte(unsigned char c) {
  std::string out = "'";
  appendEscapedRune(out, c, '\'');
  out += '\'';
  return out;
}

std::string EscapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decodeRune(s.substr(i));
    const std::string_view bytes = s.substr(i, d.size);
    i += d.size;
    if (!d.valid) {
      // An 8-bit terminal reads 0x9B as CSI; bytes above 0x9F are plain characters there.
      if (d.rune >= 0x80 && d.rune <= 0x9F) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(d.rune));
      } else {
        out += bytes;
      }
      continue;
    }
    const char32_t r = d.rune;
    // Kept as is: LF, TAB, printable ASCII and every valid code point above U+009F.
    if (r == '\n' || r == '\t' || (r >= 0x20 && r < 0x7F) || r > 0x9F) {
      out += bytes;
    } else if (r == '\r') {
      // i already points past the CR, so a CR is kept only when LF comes next; "\r\r\n" becomes
      // "\\r" followed by CR LF.
      out += i < s.size() && s[i] == '\n' ? "\r" : "\\r";
    } else if (r == '\a') {
      out += "\\a";
    } else if (r >= 0x80) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    }
  }
  return out;
}

std::string QuoteList(const std::vector<std::string>& words) {
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += canBackquote(words[i]) ? "`" + words[i] + "`" : Quote(words[i]);
  }
  out += ']';
  return out;
}

}  // namespace platform
