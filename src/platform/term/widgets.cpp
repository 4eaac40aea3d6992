#include "platform/term/widgets.h"

#include <cerrno>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "platform/term/keys.h"
#include "platform/text.h"

namespace term {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kBlock = "█";
constexpr size_t kDefaultRows = 5;

std::string utf8(std::u32string_view s) {
  std::string out;
  for (char32_t cp : s) platform::AppendRune(out, cp);
  return out;
}

// The text with the block cursor standing in for the character under it.
std::string withCursor(std::u32string_view text, size_t cursor) {
  if (cursor >= text.size()) return utf8(text) + std::string(kBlock);
  return utf8(text.substr(0, cursor)) + std::string(kBlock) + utf8(text.substr(cursor + 1));
}

// An item as a row shows it: names from files (cn.txt, the SSH configuration) may hold escape
// sequences, which must not drive the terminal, nor a tab or a line feed break the frame.
std::string shownItem(std::string_view item) {
  std::string out;
  for (char c : platform::EscapeControls(item)) {
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string boldIcon(bool good) {
  return good ? Styled(Styled("v", {kGreen}), {kBold}) : Styled(Styled("x", {kRed}), {kBold});
}

std::string acceptedLine(std::string_view label, std::string_view text) {
  return Styled(label, {kFaint}) + Styled(":", {kFaint}) + " " + std::string(text);
}

// The screen rows a line takes; one per line where the size is unknown.
size_t rowsOf(std::string_view line, std::optional<Size> size) {
  return size ? platform::ScreenRows(line, size->columns) : 1;
}

size_t rowsOf(const std::vector<std::string>& lines, std::optional<Size> size) {
  size_t rows = 0;
  for (const auto& line : lines) rows += rowsOf(line, size);
  return rows;
}

// The rows a frame may take. The row below it holds the cursor, and a frame that reached the
// last row would scroll its first row off the top, where no cursor movement can reach it to
// erase it. One row more stays free so that a frame drawn at the bottom of a full screen never
// starts in the first row either: some terminals (tmux, by default) copy the whole screen into
// their history when it is erased from the top left corner, and bring such rows back into view
// when the window grows.
size_t rowBudget(std::optional<Size> size) {
  if (!size || size->rows == 0) return std::numeric_limits<size_t>::max();
  return size->rows > 2 ? size->rows - 2 : 1;
}

// The first value in [lo, hi] for which `ok` holds, where `ok` is false up to some value and
// true from there on; hi + 1 when it never holds.
template <class Pred>
size_t firstTrue(size_t lo, size_t hi, Pred ok) {
  size_t end = hi + 1;
  while (lo < end) {
    size_t mid = lo + (end - lo) / 2;
    if (ok(mid)) {
      end = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

// A prompt line in at most `rows` rows: the text is shortened, first after the cursor, then
// before it, each cut shown as "…", so that the character under the cursor stays in sight.
std::string fitInput(const std::string& head, std::u32string_view text, size_t cursor, size_t columns,
                     size_t rows) {
  auto line = [&](size_t from, size_t to) {
    std::string s = head;
    if (from > 0) s += "…";
    s += withCursor(text.substr(from, to - from), cursor - from);
    if (to < text.size()) s += "…";
    return s;
  };
  auto fits = [&](size_t from, size_t to) { return platform::ScreenRows(line(from, to), columns) <= rows; };
  size_t from = 0;
  size_t to = text.size();
  if (!fits(from, to)) {
    size_t min_to = std::min(text.size(), cursor + 1);
    size_t too_long = firstTrue(min_to, text.size(), [&](size_t t) { return !fits(0, t); });
    to = too_long > min_to ? too_long - 1 : min_to;
    if (!fits(0, to)) from = std::min(cursor, firstTrue(0, cursor, [&](size_t f) { return fits(f, to); }));
  }
  std::string fitted = line(from, to);
  if (platform::ScreenRows(fitted, columns) > rows) {
    // The head alone is too long for the window: it is cut instead, the cursor comes first.
    std::string input = fitted.substr(head.size());
    fitted = (rows > 1 ? platform::ClipToRows(head, columns, rows - 1) : std::string()) + input;
  }
  return platform::ClipToRows(fitted, columns, rows);
}

// The line without its SGR sequences (the only ones a frame holds).
std::string withoutStyles(std::string_view line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line.compare(i, 2, "\x1b[") == 0) {
      size_t end = line.find('m', i);
      if (end != std::string_view::npos) {
        i = end;
        continue;
      }
    }
    out += line[i];
  }
  return out;
}

// Redraws in place: up over the rows drawn last time, erase to the end of the screen, new lines.
// Where the output is no terminal (a file, a pipe) nothing can be redrawn: the first frame the
// widget waits on someone to answer is written once, and then the line that stays, as plain text.
class Painter {
 public:
  explicit Painter(Terminal& t) : t_(t), terminal_(t.OutputIsTerminal()) {}

  // `size` is the one the frame was laid out for.
  void draw(std::vector<std::string> lines, std::optional<Size> size) {
    if (!terminal_) {
      if (asked_ || t_.ByteReady()) return;
      asked_ = true;
      std::string out;
      for (const auto& line : lines) {
        std::string plain = withoutStyles(line);
        // The first frame's block cursor stands after everything, where a log needs none.
        if (plain.ends_with(kBlock)) plain.resize(plain.size() - kBlock.size());
        out += plain + "\n";
      }
      t_.Write(out);
      return;
    }
    std::string out = erase(size);
    for (const auto& line : lines) out += line + "\n";
    t_.Write(out);
    shown_ = std::move(lines);
  }
  // Replaces the frame with the one line that stays.
  void finish(std::string_view line) {
    if (!terminal_) {
      t_.Write(withoutStyles(line) + "\n");
      return;
    }
    t_.Write(erase(t_.WindowSize()) + std::string(line) + "\n");
    shown_.clear();
  }
  // Removes the frame after an abort, leaving an empty line.
  void clear() { finish(""); }

 private:
  // The last frame is counted at the current width even after a resize: terminals that rewrap
  // their lines to the new width (most do) show it in the rows it takes there. Where that is
  // more than the rows above the cursor, the frame's top went into the terminal's history; the
  // cursor stops at the first row, which is then the right place to start. A window that grows
  // again brings those rows back into view above the frame, where they are erased with it.
  std::string erase(std::optional<Size> size) {
    size_t rows = rowsOf(shown_, size);
    const bool resized = size.has_value() != last_size_.has_value() ||
                         (size && (size->columns != last_size_->columns || size->rows != last_size_->rows));
    last_size_ = size;
    if (resized && size && size->rows > 0) {
      const size_t room = size->rows - 1;  // the rows above the cursor's
      if (rows > room) {
        lost_ += rows - room;
        rows = room;
      } else if (rows > 0) {
        // The terminal fills the rows above from its history, ours first. They are counted at the
        // width at which they went, which is at least what they take now.
        size_t back = std::min(lost_, room - rows);
        rows += back;
        lost_ -= back;
      }
    }
    return rows == 0 ? std::string() : fmt::format("\x1b[{}A\x1b[J", rows);
  }

  Terminal& t_;
  const bool terminal_;
  bool asked_ = false;  // no terminal: the question is written
  std::vector<std::string> shown_;
  std::optional<Size> last_size_;  // at the last erase
  size_t lost_ = 0;                // rows of earlier frames in the terminal's history
};

std::optional<platform::Error> abortError(KeyCode code) {
  switch (code) {
    case KeyCode::kCtrlC:
      return platform::Error("^C", EINTR);
    case KeyCode::kCtrlD:
    case KeyCode::kEnd:
      return platform::Error("^D");
    default:
      return std::nullopt;
  }
}

// The line editing shared by the text and confirmation prompts.
void edit(const Key& key, std::u32string& text, size_t& cursor) {
  switch (key.code) {
    case KeyCode::kRune:
      text.insert(cursor, 1, key.rune);
      ++cursor;
      break;
    case KeyCode::kBackspace:
      if (cursor > 0) text.erase(--cursor, 1);
      break;
    case KeyCode::kLeft:
    case KeyCode::kCtrlB:
      if (cursor > 0) --cursor;
      break;
    case KeyCode::kRight:
    case KeyCode::kCtrlF:
      if (cursor < text.size()) ++cursor;
      break;
    default:
      break;
  }
}

struct ListPosition {
  size_t count;
  size_t rows;
  size_t cursor = 0;
  size_t start = 0;

  void down() {
    if (cursor + 1 >= count) return;
    ++cursor;
    if (cursor >= start + rows) start = cursor + 1 - rows;
  }
  void up() {
    if (cursor == 0) return;
    --cursor;
    if (cursor < start) start = cursor;
  }
  void pageDown() {
    size_t last_full = count > rows ? count - rows : 0;
    start = std::min(start + rows, last_full);
    if (start == cursor) {
      cursor = count - 1;
    } else if (cursor < start) {
      cursor = start;
    }
  }
  void pageUp() {
    start = start > rows ? start - rows : 0;
    if (cursor > start) cursor = start;
  }
};

}  // namespace

std::string Styled(std::string_view text, std::initializer_list<int> codes) {
  std::string out = "\x1b[" + fmt::format("{}", fmt::join(codes, ";")) + "m";
  out += text;
  if (!text.ends_with(kReset)) out += kReset;
  return out;
}

std::vector<std::string> SelectFrame(std::string_view label, const std::vector<std::string>& items,
                                     size_t rows_per_page, size_t cursor, size_t start,
                                     std::optional<Size> size) {
  const std::string help = Styled("Use the arrow keys to navigate: ↓ ↑ → ← ", {kFaint});
  const std::string label_line = Styled("?", {kBlue}) + " " + std::string(label) + ": ";
  size_t end = std::min(items.size(), start + rows_per_page);
  // The page marks go on the first and last row shown.
  auto row = [&](size_t i, size_t from, size_t to) {
    std::string mark = " ";
    if (i == from && from > 0) {
      mark = "↑";
    } else if (i + 1 == to && to < items.size()) {
      mark = "↓";
    }
    std::string text = i == cursor ? Styled("> ", {kGreen}) + Styled(shownItem(items[i]), {kGreen})
                                   : "  " + shownItem(items[i]);
    return mark + " " + text;
  };
  auto frame = [&](bool with_help, bool with_label, size_t from, size_t to) {
    std::vector<std::string> lines;
    if (with_help) lines.push_back(help);
    if (with_label) lines.push_back(label_line);
    for (size_t i = from; i < to; ++i) lines.push_back(row(i, from, to));
    return lines;
  };
  std::vector<std::string> lines = frame(true, true, start, end);
  size_t left = rowBudget(size);
  if (rowsOf(lines, size) <= left) return lines;

  // Too tall for the window. The help line goes first; the label stays while a row is left for
  // the cursor's item, which is cut short when it alone is too tall; then the window's other
  // items join it, one below and one above in turn, as long as each fits whole.
  std::vector<size_t> item_rows(end);
  for (size_t i = start; i < end; ++i) item_rows[i] = rowsOf(row(i, start, end), size);
  size_t label_rows = rowsOf(label_line, size);
  bool with_label = label_rows < left;
  if (with_label) left -= label_rows;
  size_t active_rows = std::min(item_rows[cursor], left);
  left -= active_rows;
  size_t from = cursor;
  size_t to = cursor + 1;
  bool below = to < end;
  bool above = from > start;
  for (bool turn_below = true; below || above; turn_below = !turn_below) {
    if (turn_below && below) {
      below = item_rows[to] <= left;
      if (below) left -= item_rows[to++];
      below = below && to < end;
    } else if (!turn_below && above) {
      above = item_rows[from - 1] <= left;
      if (above) left -= item_rows[--from];
      above = above && from > start;
    }
  }
  lines = frame(false, with_label, from, to);
  std::string& active = lines[(with_label ? 1 : 0) + cursor - from];
  active = platform::ClipToRows(active, size->columns, active_rows);
  return lines;
}

std::vector<std::string> TextPromptFrame(std::string_view label, std::u32string_view text, size_t cursor,
                                         bool valid, std::optional<std::string_view> error,
                                         std::optional<Size> size) {
  const std::string head = boldIcon(valid) + " " + Styled(label, {kBold}) + Styled(":", {kBold}) + " ";
  std::vector<std::string> lines{head + withCursor(text, cursor)};
  if (error) lines.push_back(Styled(">>", {kRed}) + " " + Styled(*error, {kRed}));
  size_t budget = rowBudget(size);
  if (rowsOf(lines, size) <= budget) return lines;
  // Too tall. The complaint, shown only until the next key, keeps all its rows where the prompt
  // line is then left one at least, and the prompt line is shortened to the rest; otherwise the
  // prompt line comes first, and the complaint is cut short in the rows it leaves.
  if (error && budget > 1 && rowsOf(lines[1], size) < budget) {
    lines[0] = fitInput(head, text, cursor, size->columns, budget - rowsOf(lines[1], size));
    return lines;
  }
  lines[0] = fitInput(head, text, cursor, size->columns, error && budget > 1 ? budget - 1 : budget);
  size_t left = budget - rowsOf(lines[0], size);
  if (error && left == 0) lines.pop_back();
  if (error && left > 0) lines[1] = platform::ClipToRows(lines[1], size->columns, left);
  return lines;
}

std::string ConfirmFrame(std::string_view label, std::u32string_view answer, size_t cursor,
                         std::optional<Size> size) {
  const std::string head = Styled(Styled("?", {kBlue}), {kBold}) + " " + Styled(label, {kBold}) + "? " +
                           Styled("[y/N]", {kFaint}) + " ";
  std::string line = head + withCursor(answer, cursor);
  size_t budget = rowBudget(size);
  if (rowsOf(line, size) <= budget) return line;
  return fitInput(head, answer, cursor, size->columns, budget);
}

platform::Result<Choice> Select(Terminal& t, std::string_view label, const std::vector<std::string>& items,
                                size_t rows_per_page) {
  if (items.empty()) return platform::Fail(platform::Errorf("no items to select from"));
  ListPosition pos{.count = items.size(), .rows = rows_per_page == 0 ? kDefaultRows : rows_per_page};
  RawGuard guard(t);
  if (!guard.status()) return platform::Fail(guard.status().error());
  Painter painter(t);
  auto draw = [&] {
    std::optional<Size> size = t.WindowSize();
    painter.draw(SelectFrame(label, items, pos.rows, pos.cursor, pos.start, size), size);
  };
  draw();
  while (true) {
    Key key = ReadKey(t);
    if (auto err = abortError(key.code)) {
      painter.clear();
      return platform::Fail(*err);
    }
    switch (key.code) {
      case KeyCode::kEnter:
        painter.finish(Styled("> ", {kBold, kGreen}) + Styled(shownItem(items[pos.cursor]), {kBold, kGreen}));
        return Choice{items[pos.cursor], pos.cursor};
      case KeyCode::kDown:
      case KeyCode::kCtrlN:
        pos.down();
        break;
      case KeyCode::kUp:
      case KeyCode::kCtrlP:
        pos.up();
        break;
      case KeyCode::kRight:
      case KeyCode::kCtrlF:
        pos.pageDown();
        break;
      case KeyCode::kLeft:
      case KeyCode::kCtrlB:
        pos.pageUp();
        break;
      case KeyCode::kRune:
        if (key.rune == 'j') pos.down();
        if (key.rune == 'k') pos.up();
        if (key.rune == 'l') pos.pageDown();
        if (key.rune == 'h') pos.pageUp();
        break;
      default:
        break;
    }
    draw();
  }
}

platform::Result<std::string> PromptText(Terminal& t, std::string_view label, const Validator& validate) {
  RawGuard guard(t);
  if (!guard.status()) return platform::Fail(guard.status().error());
  Painter painter(t);
  std::u32string text;
  size_t cursor = 0;
  std::optional<std::string> complaint;
  auto check = [&](const std::string& s) -> platform::Status {
    if (!validate) return {};
    return validate(s);
  };
  while (true) {
    std::optional<Size> size = t.WindowSize();
    painter.draw(TextPromptFrame(label, text, cursor, check(utf8(text)).has_value(), complaint, size), size);
    Key key = ReadKey(t);
    // A resize is no key: the complaint stays.
    if (key.code == KeyCode::kResize) continue;
    complaint.reset();
    if (auto err = abortError(key.code)) {
      painter.clear();
      return platform::Fail(*err);
    }
    if (key.code != KeyCode::kEnter) {
      edit(key, text, cursor);
      continue;
    }
    std::string typed = utf8(text);
    if (auto st = check(typed); !st) {
      complaint = st.error().message();
      continue;
    }
    painter.finish(acceptedLine(label, typed));
    return typed;
  }
}

Confirmation Confirm(Terminal& t, std::string_view label) {
  RawGuard guard(t);
  if (!guard.status()) return {"", guard.status().error()};
  Painter painter(t);
  std::u32string answer;
  size_t cursor = 0;
  while (true) {
    std::optional<Size> size = t.WindowSize();
    painter.draw({ConfirmFrame(label, answer, cursor, size)}, size);
    Key key = ReadKey(t);
    if (auto err = abortError(key.code)) {
      painter.clear();
      return {"", *err};
    }
    if (key.code != KeyCode::kEnter) {
      edit(key, answer, cursor);
      continue;
    }
    std::string typed = utf8(answer);
    if (typed == "y" || typed == "Y") {
      painter.finish(acceptedLine(label, typed));
      return {typed, std::nullopt};
    }
    painter.finish(boldIcon(false) + " " + Styled(label, {kBold}) + Styled(":", {kBold}) + " ");
    return {typed, platform::Error("")};
  }
}

int ExitStatusOf(const platform::Error& e) { return e.sysErrno() == EINTR ? 130 : 1; }

}  // namespace term
