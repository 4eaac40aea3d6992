// A terminal screen as tests need to see it: what a user would read after a program's output,
// rendered the way a VT-style terminal does. It knows UTF-8 text (wide characters in two cells,
// combining marks on the cell before, widths from the C library), CR, LF, BS, TAB, cursor
// movement (CSI A, B, C, D, H), erasing (CSI J, K), the deferred wrap at the right margin and
// scrolling at the bottom into a history. SGR and every other sequence are ignored.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

class Screen {
 public:
  Screen(size_t columns, size_t rows);

  // Renders output bytes; a character or sequence cut between two calls is completed by the next.
  void Feed(std::string_view bytes);
  // Changes the size the way terminals that rewrap do: wrapped rows are joined again and wrapped
  // at the new width, and the screen shows the last rows up to the cursor (or the last text
  // below it), taking rows from the history or giving them to it.
  void Resize(size_t columns, size_t rows);

  size_t columns() const { return columns_; }
  size_t rows() const { return rows_.size(); }
  size_t cursor_row() const { return row_; }
  size_t cursor_column() const { return col_; }
  // Rows that output scrolled off the top (resizes not counted).
  size_t scrolled() const { return scrolled_; }

  // The rows `output` takes when written from the top left corner of a screen `columns` wide.
  static size_t RowsTaken(std::string_view output, size_t columns);

  // The text of every screen row, blanks at the end removed.
  std::vector<std::string> Rows() const;
  // The screen's lines: rows the terminal wrapped are joined, blanks at the end of each line and
  // empty lines after the last text are removed.
  std::vector<std::string> Lines() const;
  // The same over the history and the screen.
  std::vector<std::string> AllLines() const;

 private:
  enum class Kind { Blank, Char, WideTail };
  struct Cell {
    Kind kind = Kind::Blank;
    std::string text;  // the character and the combining marks drawn over it
  };
  struct Row {
    std::vector<Cell> cells;
    bool wrapped = false;  // the text goes on in the next row
  };

  Row blankRow() const { return Row{std::vector<Cell>(columns_), false}; }
  void put(std::string_view ch, int width);
  void control(unsigned char c);
  void sequence(std::string_view params, char final_byte, bool is_private);
  void lineFeed();
  void clearCell(Row& row, size_t col);
  void eraseRow(Row& row, size_t from, size_t to);
  static std::string rowText(const Row& row, bool drop_wrap_padding);
  static std::vector<std::string> linesOf(const std::vector<const Row*>& rows);

  size_t columns_;
  std::vector<Row> rows_;
  std::vector<Row> history_;
  size_t row_ = 0;
  size_t col_ = 0;
  bool wrap_pending_ = false;
  size_t scrolled_ = 0;
  std::string partial_;  // the start of a character or sequence still to come
};

}  // namespace testing_support
