/*
 * Emulates a terminal screen for tests. Feed adds bytes to a pending buffer and splits them into
 * escape sequences, control bytes and UTF-8 characters, which go to sequence, control and put;
 * these edit a grid of cell rows at the cursor. Rows that scroll off the top move to history_, and
 * each row's wrapped flag marks text that goes on in the next row. Resize uses that flag to rejoin
 * and rewrap lines, and linesOf uses it to join rows into lines. A pending-wrap flag keeps the
 * cursor on the last column after a write there, until the next printable character wraps.
 */
#include "support/screen.h"

#include <locale.h>
#include <wchar.h>

#include <algorithm>
#include <stdexcept>

namespace testing_support {

namespace {

// Decoding and widths come from the C library in its UTF-8 locale, so the screen does not
// share the tables of the code it checks.
locale_t utf8Locale() {
  // The locale is made once and never freed; if newlocale fails, the exception leaves the static
  // uninitialised, so the next call tries again.
  static locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (l == nullptr) throw std::runtime_error("the C.UTF-8 locale is missing");
    return l;
  }();
  return loc;
}

// Switches only the calling thread's locale, so mbrtowc and wcwidth in Feed decode UTF-8 without
// changing the process-wide locale; the destructor puts the previous one back, and copying is
// deleted so that happens once.
class UsingLocale {
 public:
  explicit UsingLocale(locale_t l) : old_(::uselocale(l)) {}
  ~UsingLocale() { ::uselocale(old_); }
  UsingLocale(const UsingLocale&) = delete;
  UsingLocale& operator=(const UsingLocale&) = delete;

 private:
  locale_t old_;
};

std::string rstrip(std::string s) {
  // For an empty or all-space string find_last_not_of gives npos, and npos + 1 wraps to 0, so
  // everything is erased.
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}

// The numeric parameters of a control sequence; empty ones are 0.
std::vector<size_t> numbers(std::string_view params) {
  // Starting with one 0 makes p[0] always readable, even for empty params; each ';' opens a new
  // parameter, and bytes other than digits, such as a leading '?', are skipped. Example: "5;;12"
  // gives {5, 0, 12}.
  std::vector<size_t> out{0};
  for (char c : params) {
    if (c == ';') {
      out.push_back(0);
    } else if (c >= '0' && c <= '9') {
      out.back() = out.back() * 10 + static_cast<size_t>(c - '0');
    }
  }
  return out;
}

}  // namespace

Screen::Screen(size_t columns, size_t rows) : columns_(std::max<size_t>(columns, 1)) {
  rows_.assign(std::max<size_t>(rows, 1), blankRow());
}

void Screen::Feed(std::string_view bytes) {
  // Whatever the loop leaves unconsumed stays in partial_ and is decoded in front of the next
  // call's bytes.
  partial_.append(bytes);
  std::string_view s = partial_;
  UsingLocale in_utf8(utf8Locale());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x1b) {
      // A lone ESC at the end waits in partial_ for the byte after it.
      if (i + 1 >= s.size()) break;
      // An ESC followed by anything but '[' is dropped together with that one byte.
      if (s[i + 1] != '[') {
        i += 2;
        continue;
      }
      // Looks for the final byte in 0x40..0x7e; parameter and intermediate bytes before it all end
      // up in params.
      size_t end = i + 2;
      while (end < s.size() && (s[end] < 0x40 || s[end] > 0x7e)) ++end;
      // An unfinished sequence stays in partial_.
      if (end >= s.size()) break;
      std::string_view params = s.substr(i + 2, end - i - 2);
      bool is_private = !params.empty() && (params[0] == '?' || params[0] == '>' || params[0] == '=');
      sequence(params, s[end], is_private);
      i = end + 1;
      continue;
    }
    // C0 controls and DEL never print; control acts only on CR, LF, VT, FF, BS and TAB.
    if (c < 0x20 || c == 0x7f) {
      control(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      put(s.substr(i, 1), 1);
      ++i;
      continue;
    }
    // A fresh state for each character, since decoding always starts at a character boundary.
    mbstate_t state{};
    wchar_t wc = 0;
    size_t n = ::mbrtowc(&wc, s.data() + i, s.size() - i, &state);
    // An incomplete UTF-8 sequence at the end of the buffer stops the loop and waits for the rest.
    if (n == static_cast<size_t>(-2)) break;
    // An invalid byte becomes one replacement character, and decoding resumes at the next byte.
    if (n == static_cast<size_t>(-1) || n == 0) {
      put("\uFFFD", 1);
      ++i;
      continue;
    }
    // Code points below 0xa0, the C1 controls, are consumed without output. A wcwidth of -1 is
    // drawn one cell wide, and 0 takes the combining-mark path in put.
    if (wc >= 0xa0) {
      int width = ::wcwidth(wc);
      put(s.substr(i, n), width < 0 ? 1 : width);
    }
    i += n;
  }
  partial_.erase(0, i);
}

// Clearing either half of a wide character clears both, so no head is left without its tail, or
// tail without its head.
void Screen::clearCell(Row& row, size_t col) {
  if (col >= row.cells.size()) return;
  if (row.cells[col].kind == Kind::WideTail && col > 0) row.cells[col - 1] = Cell{};
  if (row.cells[col].kind == Kind::Char && col + 1 < row.cells.size() &&
      row.cells[col + 1].kind == Kind::WideTail) {
    row.cells[col + 1] = Cell{};
  }
  row.cells[col] = Cell{};
}

void Screen::eraseRow(Row& row, size_t from, size_t to) {
  // The range is clamped to the screen width; an erase that reaches the right margin also ends the
  // row's wrap, because its text no longer goes on.
  for (size_t c = from; c < std::min(to, columns_); ++c) clearCell(row, c);
  if (to >= columns_) row.wrapped = false;
}

// The column is kept. On the last row the screen scrolls: the top row goes to history_, a blank
// row is added at the bottom and scrolled_ counts it.
void Screen::lineFeed() {
  wrap_pending_ = false;
  if (row_ + 1 < rows_.size()) {
    ++row_;
    return;
  }
  history_.push_back(std::move(rows_.front()));
  rows_.erase(rows_.begin());
  rows_.push_back(blankRow());
  ++scrolled_;
}

void Screen::put(std::string_view ch, int width) {
  if (width == 0) {
    // A combining mark goes on the character before the cursor.
    size_t c = col_;
    // With a wrap pending, the cursor still sits on the last written cell, so the mark goes there;
    // otherwise it goes left of the cursor. At column 0 with no pending wrap it is dropped.
    if (!wrap_pending_) {
      if (col_ == 0) return;
      c = col_ - 1;
    }
    Row& r = rows_[row_];
    // A mark aimed at a wide tail goes to its head; marks on blank cells are dropped.
    if (r.cells[c].kind == Kind::WideTail && c > 0) --c;
    if (r.cells[c].kind == Kind::Char) r.cells[c].text += ch;
    return;
  }
  // Widths above 2 count as 2; on a one-column screen every character takes one cell.
  size_t w = columns_ == 1 ? 1 : static_cast<size_t>(std::min(width, 2));
  // Example: at 10 columns with col_ 9, a wide character needs 9 + 2 > 10, so the row is marked
  // wrapped, column 9 stays blank and the character starts the next row.
  if (wrap_pending_ || col_ + w > columns_) {
    rows_[row_].wrapped = true;
    col_ = 0;
    lineFeed();
  }
  Row& r = rows_[row_];
  // Clears before writing, so overwriting half of an old wide character blanks its other half.
  for (size_t k = 0; k < w; ++k) clearCell(r, col_ + k);
  r.cells[col_] = Cell{Kind::Char, std::string(ch)};
  if (w == 2) r.cells[col_ + 1] = Cell{Kind::WideTail, ""};
  col_ += w;
  // Deferred wrap: at 10 columns a character written at column 9 leaves col_ at 9 with a wrap
  // pending. The next printable character wraps; CR, BS, TAB and handled sequences cancel it.
  if (col_ >= columns_) {
    col_ = columns_ - 1;
    wrap_pending_ = true;
  }
}

void Screen::control(unsigned char c) {
  switch (c) {
    case '\r':
      col_ = 0;
      wrap_pending_ = false;
      break;
    case '\n':
    case '\v':
    case '\f':
      lineFeed();
      break;
    case '\b':
      if (col_ > 0) --col_;
      wrap_pending_ = false;
      break;
    case '\t':
      // Tab stops fall every 8 columns, clamped to the last column: column 3 goes to 8, and 8 goes
      // to 16.
      col_ = std::min(columns_ - 1, (col_ / 8 + 1) * 8);
      wrap_pending_ = false;
      break;
    default:
      break;
  }
}

void Screen::sequence(std::string_view params, char final_byte, bool is_private) {
  // SGR and private-mode sequences return before the pending wrap is touched.
  if (is_private || final_byte == 'm') return;
  std::vector<size_t> p = numbers(params);
  // A count of 0 or a missing count moves by 1.
  size_t n = std::max<size_t>(p[0], 1);
  size_t last_row = rows_.size() - 1;
  switch (final_byte) {
    case 'A':
      row_ = row_ > n ? row_ - n : 0;
      break;
    case 'B':
      row_ = std::min(last_row, row_ + n);
      break;
    case 'C':
      col_ = std::min(columns_ - 1, col_ + n);
      break;
    case 'D':
      col_ = col_ > n ? col_ - n : 0;
      break;
    case 'H':
    case 'f':
      // Parameters are 1-based row;column and clamped to the screen: "3;5H" puts the cursor on row
      // 2, column 4, and a bare "H" on 0, 0.
      row_ = std::min(last_row, std::max<size_t>(p[0], 1) - 1);
      col_ = std::min(columns_ - 1, std::max<size_t>(p.size() > 1 ? p[1] : 0, 1) - 1);
      break;
    case 'J':
      // 0 erases from the cursor to the end, 1 from the start through the cursor cell, anything
      // else the whole screen; history_ is never touched.
      if (p[0] == 0) {
        eraseRow(rows_[row_], col_, columns_);
        for (size_t r = row_ + 1; r < rows_.size(); ++r) rows_[r] = blankRow();
      } else if (p[0] == 1) {
        for (size_t r = 0; r < row_; ++r) rows_[r] = blankRow();
        eraseRow(rows_[row_], 0, col_ + 1);
      } else {
        for (auto& r : rows_) r = blankRow();
      }
      break;
    case 'K':
      if (p[0] == 0) {
        eraseRow(rows_[row_], col_, columns_);
      } else if (p[0] == 1) {
        eraseRow(rows_[row_], 0, col_ + 1);
      } else {
        eraseRow(rows_[row_], 0, columns_);
      }
      break;
    default:
      // Unhandled final bytes leave the pending wrap as it is.
      return;
  }
  wrap_pending_ = false;
}

void Screen::Resize(size_t columns, size_t rows) {
  columns = std::max<size_t>(columns, 1);
  rows = std::max<size_t>(rows, 1);
  // Puts history and screen in one list; cursor_abs is the cursor's row in that list.
  std::vector<Row> all = std::move(history_);
  size_t cursor_abs = all.size() + row_;
  for (auto& r : rows_) all.push_back(std::move(r));

  // The lines as written, with the cursor's place in its line.
  std::vector<std::vector<Cell>> lines;
  std::vector<Cell> line;
  size_t cursor_line = 0;
  size_t cursor_offset = 0;
  for (size_t i = 0; i < all.size(); ++i) {
    if (i == cursor_abs) {
      cursor_line = lines.size();
      // The cursor's offset in its line is the cells of earlier rows of that line plus its column.
      cursor_offset = line.size() + col_;
    }
    // True while rows of the cursor's own line are still being joined, from the cursor row on.
    bool cursor_here = i >= cursor_abs && lines.size() == cursor_line;
    std::vector<Cell>& cells = all[i].cells;
    if (all[i].wrapped) {
      // A blank left at the margin by a wide character that moved on is no part of the text.
      while (!cells.empty() && cells.back().kind == Kind::Blank) cells.pop_back();
      line.insert(line.end(), cells.begin(), cells.end());
      continue;
    }
    line.insert(line.end(), cells.begin(), cells.end());
    // Trailing blanks are trimmed, except left of the cursor in its own line, so that offset still
    // falls inside or just past the line; a cursor at column 5 on an empty row keeps 5 blanks.
    size_t keep = cursor_here ? cursor_offset : 0;
    while (line.size() > keep && line.back().kind == Kind::Blank) line.pop_back();
    lines.push_back(std::move(line));
    line.clear();
  }
  // A last row marked wrapped leaves a line with no end; it is kept too.
  if (!line.empty()) lines.push_back(std::move(line));

  // Wrapped again at the new width.
  columns_ = columns;
  std::vector<Row> out;
  size_t new_row = 0;
  size_t new_col = 0;
  size_t last_text = 0;
  for (size_t li = 0; li < lines.size(); ++li) {
    const std::vector<Cell>& cells = lines[li];
    Row r = blankRow();
    size_t c = 0;
    // k runs one past the last cell, so a cursor just after the line's end is still placed.
    for (size_t k = 0; k <= cells.size(); ++k) {
      if (li == cursor_line && k == cursor_offset) {
        new_row = out.size();
        new_col = std::min(c, columns_ - 1);
      }
      if (k == cells.size()) break;
      if (cells[k].kind == Kind::WideTail) continue;
      // A wide character keeps two cells, except at a new width of 1, where its tail is skipped
      // and the head takes one cell.
      size_t w = k + 1 < cells.size() && cells[k + 1].kind == Kind::WideTail && columns_ > 1 ? 2 : 1;
      // Example: at a new width of 4, a wide character at c = 3 needs 3 + 2 > 4, so it starts a
      // new row and the row before is marked wrapped.
      if (c + w > columns_) {
        r.wrapped = true;
        out.push_back(std::move(r));
        r = blankRow();
        c = 0;
      }
      r.cells[c] = cells[k];
      if (w == 2) r.cells[c + 1] = Cell{Kind::WideTail, ""};
      // Records the row holding the last non-blank cell.
      if (cells[k].kind != Kind::Blank) last_text = out.size();
      c += w;
    }
    out.push_back(std::move(r));
  }
  // Rows after both the cursor row and the last text are dropped; an empty buffer leaves one blank
  // row.
  out.resize(std::max(new_row, last_text) + 1, blankRow());

  // Rows above the new height go to history_, and a short screen is padded with blank rows below.
  // Example: 30 rows at height 24 put the top 6 in history. scrolled_ is left alone.
  size_t top = out.size() > rows ? out.size() - rows : 0;
  history_.assign(std::make_move_iterator(out.begin()), std::make_move_iterator(out.begin() + top));
  rows_.assign(std::make_move_iterator(out.begin() + top), std::make_move_iterator(out.end()));
  rows_.resize(rows, blankRow());
  row_ = new_row - top;
  col_ = new_col;
  wrap_pending_ = false;
}

size_t Screen::RowsTaken(std::string_view output, size_t columns) {
  // One row, so that every row but the cursor's goes to the history, and is counted there.
  Screen screen(columns, 1);
  screen.Feed(output);
  return screen.scrolled() + screen.cursor_row();
}

// Wide tails add nothing, because the head cell holds the text. Dropping trailing blanks keeps the
// margin blank left by a wide character that wrapped from splitting the joined line.
std::string Screen::rowText(const Row& row, bool drop_wrap_padding) {
  size_t end = row.cells.size();
  if (drop_wrap_padding) {
    while (end > 0 && row.cells[end - 1].kind == Kind::Blank) --end;
  }
  std::string out;
  for (size_t c = 0; c < end; ++c) {
    const Cell& cell = row.cells[c];
    if (cell.kind == Kind::Blank) out += ' ';
    if (cell.kind == Kind::Char) out += cell.text;
  }
  return out;
}

std::vector<std::string> Screen::Rows() const {
  std::vector<std::string> out;
  // Every row is rendered at full width, then stripped of its trailing spaces.
  for (const auto& r : rows_) out.push_back(rstrip(rowText(r, false)));
  return out;
}

// Wrapped rows are joined to the next row until one that is not wrapped ends the line. Empty lines
// between text are kept; empty lines after the last text are removed.
std::vector<std::string> Screen::linesOf(const std::vector<const Row*>& rows) {
  std::vector<std::string> out;
  std::string line;
  for (const Row* r : rows) {
    line += rowText(*r, r->wrapped);
    if (r->wrapped) continue;
    out.push_back(rstrip(line));
    line.clear();
  }
  if (!line.empty()) out.push_back(rstrip(line));
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

std::vector<std::string> Screen::Lines() const {
  std::vector<const Row*> rows;
  for (const auto& r : rows_) rows.push_back(&r);
  return linesOf(rows);
}

std::vector<std::string> Screen::AllLines() const {
  std::vector<const Row*> rows;
  for (const auto& r : history_) rows.push_back(&r);
  for (const auto& r : rows_) rows.push_back(&r);
  return linesOf(rows);
}

}  // namespace testing_support
