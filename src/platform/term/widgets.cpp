#include "platform/term/widgets.h"

#include <algorithm>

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

std::string boldIcon(bool good) {
  return good ? Styled(Styled("v", {kGreen}), {kBold}) : Styled(Styled("x", {kRed}), {kBold});
}

std::string acceptedLine(std::string_view label, std::string_view text) {
  return Styled(label, {kFaint}) + Styled(":", {kFaint}) + " " + std::string(text);
}

// Redraws in place: up over the lines drawn last time, erase to the end of the screen, new lines.
class Painter {
 public:
  explicit Painter(Terminal& t) : t_(t) {}

  void draw(const std::vector<std::string>& lines) {
    std::string out = erase();
    for (const auto& line : lines) out += line + "\n";
    t_.Write(out);
    shown_ = lines.size();
  }
  // Replaces the frame with the one line that stays.
  void finish(std::string_view line) {
    t_.Write(erase() + std::string(line) + "\n");
    shown_ = 0;
  }
  // Removes the frame after an abort, leaving an empty line.
  void clear() { finish(""); }

 private:
  std::string erase() const { return shown_ == 0 ? std::string() : fmt::format("\x1b[{}A\x1b[J", shown_); }

  Terminal& t_;
  size_t shown_ = 0;
};

std::optional<platform::Error> abortError(KeyCode code) {
  switch (code) {
    case KeyCode::CtrlC:
      return platform::Error("^C");
    case KeyCode::CtrlD:
    case KeyCode::End:
      return platform::Error("^D");
    default:
      return std::nullopt;
  }
}

// The line editing shared by the text and confirmation prompts.
void edit(const Key& key, std::u32string& text, size_t& cursor) {
  switch (key.code) {
    case KeyCode::Rune:
      text.insert(cursor, 1, key.rune);
      ++cursor;
      break;
    case KeyCode::Backspace:
      if (cursor > 0) text.erase(--cursor, 1);
      break;
    case KeyCode::Left:
    case KeyCode::CtrlB:
      if (cursor > 0) --cursor;
      break;
    case KeyCode::Right:
    case KeyCode::CtrlF:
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
                                     size_t rows_per_page, size_t cursor, size_t start) {
  std::vector<std::string> lines;
  lines.push_back(Styled("Use the arrow keys to navigate: ↓ ↑ → ← ", {kFaint}));
  lines.push_back(Styled("?", {kBlue}) + " " + std::string(label) + ": ");
  size_t end = std::min(items.size(), start + rows_per_page);
  for (size_t i = start; i < end; ++i) {
    std::string mark = " ";
    if (i == start && start > 0) {
      mark = "↑";
    } else if (i + 1 == end && end < items.size()) {
      mark = "↓";
    }
    std::string row = i == cursor ? Styled("> ", {kGreen}) + Styled(items[i], {kGreen}) : "  " + items[i];
    lines.push_back(mark + " " + row);
  }
  return lines;
}

std::vector<std::string> TextPromptFrame(std::string_view label, std::u32string_view text, size_t cursor,
                                         bool valid, std::optional<std::string_view> error) {
  std::vector<std::string> lines{boldIcon(valid) + " " + Styled(label, {kBold}) + Styled(":", {kBold}) + " " +
                                 withCursor(text, cursor)};
  if (error) lines.push_back(Styled(">>", {kRed}) + " " + Styled(*error, {kRed}));
  return lines;
}

std::string ConfirmFrame(std::string_view label, std::u32string_view answer, size_t cursor) {
  return Styled(Styled("?", {kBlue}), {kBold}) + " " + Styled(label, {kBold}) + "? " +
         Styled("[y/N]", {kFaint}) + " " + withCursor(answer, cursor);
}

platform::Result<Choice> Select(Terminal& t, std::string_view label, const std::vector<std::string>& items,
                                size_t rows_per_page) {
  if (items.empty()) return platform::Fail(platform::Errorf("no items to select from"));
  ListPosition pos{.count = items.size(), .rows = rows_per_page == 0 ? kDefaultRows : rows_per_page};
  RawGuard guard(t);
  if (!guard.status()) return platform::Fail(guard.status().error());
  Painter painter(t);
  painter.draw(SelectFrame(label, items, pos.rows, pos.cursor, pos.start));
  while (true) {
    Key key = ReadKey(t);
    if (auto err = abortError(key.code)) {
      painter.clear();
      return platform::Fail(*err);
    }
    switch (key.code) {
      case KeyCode::Enter:
        painter.finish(Styled("> ", {kBold, kGreen}) + Styled(items[pos.cursor], {kBold, kGreen}));
        return Choice{items[pos.cursor], pos.cursor};
      case KeyCode::Down:
      case KeyCode::CtrlN:
        pos.down();
        break;
      case KeyCode::Up:
      case KeyCode::CtrlP:
        pos.up();
        break;
      case KeyCode::Right:
      case KeyCode::CtrlF:
        pos.pageDown();
        break;
      case KeyCode::Left:
      case KeyCode::CtrlB:
        pos.pageUp();
        break;
      case KeyCode::Rune:
        if (key.rune == 'j') pos.down();
        if (key.rune == 'k') pos.up();
        if (key.rune == 'l') pos.pageDown();
        if (key.rune == 'h') pos.pageUp();
        break;
      default:
        break;
    }
    painter.draw(SelectFrame(label, items, pos.rows, pos.cursor, pos.start));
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
    painter.draw(TextPromptFrame(label, text, cursor, check(utf8(text)).has_value(), complaint));
    Key key = ReadKey(t);
    complaint.reset();
    if (auto err = abortError(key.code)) {
      painter.clear();
      return platform::Fail(*err);
    }
    if (key.code != KeyCode::Enter) {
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
    painter.draw({ConfirmFrame(label, answer, cursor)});
    Key key = ReadKey(t);
    if (auto err = abortError(key.code)) {
      painter.clear();
      return {"", *err};
    }
    if (key.code != KeyCode::Enter) {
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

}  // namespace term
