#include "platform/term/widgets.h"

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/fake_terminal.h"
#include "support/screen.h"
#include "support/widget_screens.h"

namespace term {
namespace {

using testing_support::AwkwardNames;
using testing_support::ExpectActiveRow;
using testing_support::FakeTerminal;
using testing_support::LongName;
using testing_support::Screen;

// The pieces a frame is made of, spelled out byte by byte.
const std::string kHelp = "\x1b[2mUse the arrow keys to navigate: ↓ ↑ → ← \x1b[0m\n";
const std::string kBadIcon = "\x1b[1m\x1b[31mx\x1b[0m";
const std::string kGoodIcon = "\x1b[1m\x1b[32mv\x1b[0m";
const std::string kDown = "\x1b[B";

std::string labelLine(const std::string& label) { return "\x1b[34m?\x1b[0m " + label + ": \n"; }
std::string activeRow(const std::string& mark, const std::string& item) {
  return mark + " \x1b[32m> \x1b[0m\x1b[32m" + item + "\x1b[0m\n";
}
std::string row(const std::string& mark, const std::string& item) { return mark + "   " + item + "\n"; }
std::string up(size_t lines) { return fmt::format("\x1b[{}A\x1b[J", lines); }
std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}
std::vector<std::string> numbered(size_t n) {
  std::vector<std::string> items;
  for (size_t i = 1; i <= n; ++i) items.push_back(fmt::format("item{}", i));
  return items;
}

void expectTerminalHandedBack(const FakeTerminal& t) {
  EXPECT_EQ(t.enters, 1);
  EXPECT_EQ(t.leaves, 1);
  EXPECT_FALSE(t.raw);
  EXPECT_EQ(t.writes_outside_raw, 0);
}

TEST(Styled, WrapsAndNests) {
  EXPECT_EQ(Styled("x", {kBold}), "\x1b[1mx\x1b[0m");
  EXPECT_EQ(Styled("> ", {kBold, kGreen}), "\x1b[1;32m> \x1b[0m");
  EXPECT_EQ(Styled(Styled("?", {kBlue}), {kBold}), "\x1b[1m\x1b[34m?\x1b[0m");
  EXPECT_EQ(Styled("", {kFaint}), "\x1b[2m\x1b[0m");
}

TEST(Select, TwelveItemsTenRowsScrollsWithPageMarks) {
  // In a window of 80 by 24 the frames are those of a window of unknown size.
  for (std::optional<Size> size : {std::optional<Size>(), std::optional<Size>(Size{80, 24})}) {
    SCOPED_TRACE(size ? "80x24" : "unknown size");
    FakeTerminal t(repeat(kDown, 12) + "\r");
    t.size = size;
    auto items = numbered(12);
    auto choice = Select(t, "Select the Common Name (CN)", items, 10);
    ASSERT_TRUE(choice.has_value()) << choice.error().message();
    EXPECT_EQ(choice->item, "item12");
    EXPECT_EQ(choice->index, 11u);
    expectTerminalHandedBack(t);
    ASSERT_EQ(t.writes.size(), 14u);  // first frame, one per key, the result

    const std::string head = kHelp + labelLine("Select the Common Name (CN)");
    std::string first = head + activeRow(" ", "item1");
    for (int i = 2; i <= 9; ++i) first += row(" ", fmt::format("item{}", i));
    first += row("↓", "item10");
    EXPECT_EQ(t.writes[0], first);

    // Ten downs: the window has moved by one, items lie above and below it.
    std::string tenth = up(12) + head + row("↑", "item2");
    for (int i = 3; i <= 10; ++i) tenth += row(" ", fmt::format("item{}", i));
    tenth += activeRow("↓", "item11");
    EXPECT_EQ(t.writes[10], tenth);

    std::string eleventh = up(12) + head + row("↑", "item3");
    for (int i = 4; i <= 11; ++i) eleventh += row(" ", fmt::format("item{}", i));
    eleventh += activeRow(" ", "item12");
    EXPECT_EQ(t.writes[11], eleventh);
    EXPECT_EQ(t.writes[12], eleventh) << "down on the last item must change nothing";

    EXPECT_EQ(t.writes[13], up(12) + "\x1b[1;32m> \x1b[0m\x1b[1;32mitem12\x1b[0m\n");
  }
}

TEST(Select, ThreeItemsFiveRowsPageDownAndUp) {
  FakeTerminal t("\x1bOC\x1bOD\r");
  auto choice = Select(t, "Select SSH host", {"alpha", "beta", "gamma"}, 5);
  ASSERT_TRUE(choice.has_value()) << choice.error().message();
  EXPECT_EQ(choice->item, "alpha");
  EXPECT_EQ(choice->index, 0u);
  expectTerminalHandedBack(t);
  ASSERT_EQ(t.writes.size(), 4u);
  const std::string head = kHelp + labelLine("Select SSH host");
  EXPECT_EQ(t.writes[0], head + activeRow(" ", "alpha") + row(" ", "beta") + row(" ", "gamma"));
  EXPECT_EQ(t.writes[1], up(5) + head + row(" ", "alpha") + row(" ", "beta") + activeRow(" ", "gamma"));
  EXPECT_EQ(t.writes[2], up(5) + head + activeRow(" ", "alpha") + row(" ", "beta") + row(" ", "gamma"));
}

TEST(Select, KeysMoveTheCursorByTheRules) {
  struct Case {
    std::string name;
    size_t count;
    size_t rows;
    std::string keys;
    size_t index;
  };
  const std::vector<Case> cases = {
      {"down arrow", 3, 5, "\x1b[B", 1},
      {"down arrow SS3", 3, 5, "\x1bOB", 1},
      {"ctrl-n", 3, 5, "\x0e", 1},
      {"j", 3, 5, "j", 1},
      {"up arrow", 3, 5, "jj\x1b[A", 1},
      {"up arrow SS3", 3, 5, "jj\x1bOA", 1},
      {"ctrl-p", 3, 5, "jj\x10", 1},
      {"k", 3, 5, "jjk", 1},
      {"up at the first item", 3, 5, "k\x1b[A", 0},
      {"down past the last item", 3, 5, "jjjjj", 2},
      {"right arrow", 3, 5, "\x1b[C", 2},
      {"ctrl-f", 3, 5, "\x06", 2},
      {"l", 3, 5, "l", 2},
      {"left arrow", 3, 5, "l\x1b[D", 0},
      {"ctrl-b", 3, 5, "l\x02", 0},
      {"h", 3, 5, "lh", 0},
      {"page down off the window start keeps the cursor", 3, 5, "jl", 1},
      {"page down lands on the new window start", 12, 10, "l", 2},
      {"page down onto the cursor goes to the last item", 15, 10, "jjjjjl", 14},
      {"page up brings the cursor to the window start", 25, 10, "llh", 5},
      {"page up at the top", 25, 10, "jjjh", 0},
      {"search key and others do nothing", 3, 5, "j/x\t\x1b[3~", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTerminal t(c.keys + "\r");
    auto items = numbered(c.count);
    auto choice = Select(t, "Pick", items, c.rows);
    ASSERT_TRUE(choice.has_value()) << choice.error().message();
    EXPECT_EQ(choice->index, c.index);
    EXPECT_EQ(choice->item, items[c.index]);
  }
}

TEST(Select, PageDownShowsTheLastFullPage) {
  FakeTerminal t("ll\r");
  auto choice = Select(t, "Pick", numbered(7), 5);
  ASSERT_TRUE(choice.has_value());
  EXPECT_EQ(choice->index, 6u);
  const std::string head = up(7) + kHelp + labelLine("Pick");
  const std::string middle = row(" ", "item4") + row(" ", "item5") + row(" ", "item6");
  ASSERT_EQ(t.writes.size(), 4u);
  EXPECT_EQ(t.writes[1], head + activeRow("↑", "item3") + middle + row(" ", "item7"));
  // Second page down: the window cannot move, its start is the cursor, so the cursor goes last.
  EXPECT_EQ(t.writes[2], head + row("↑", "item3") + middle + activeRow(" ", "item7"));
}

TEST(Select, NothingToChooseFrom) {
  FakeTerminal t("\r");
  auto choice = Select(t, "Pick", {}, 5);
  ASSERT_FALSE(choice.has_value());
  EXPECT_EQ(choice.error().message(), "no items to select from");
  EXPECT_EQ(t.enters, 0);
  EXPECT_TRUE(t.writes.empty());
}

// Refuses what an e-mail check would refuse first: nothing at all, or a blank in front.
const Validator kEmailLike = [](std::string_view s) -> platform::Status {
  if (s.empty() || s.front() == ' ') return platform::Fail(platform::Errorf("invalid email address format"));
  return {};
};

std::string promptLine(const std::string& icon, const std::string& shown) {
  return icon + " \x1b[1mEmail\x1b[0m\x1b[1m:\x1b[0m " + shown + "\n";
}

TEST(PromptText, RefusesThenAcceptsTheTextAsTyped) {
  for (std::optional<Size> size : {std::optional<Size>(), std::optional<Size>(Size{80, 24})}) {
    SCOPED_TRACE(size ? "80x24" : "unknown size");
    // Typed with a blank in front, refused, then the blank is taken out again.
    FakeTerminal t(" a@b.cd\r" + repeat("\x1b[D", 6) + "\x7f\r");
    t.size = size;
    auto text = PromptText(t, "Email", kEmailLike);
    ASSERT_TRUE(text.has_value()) << text.error().message();
    EXPECT_EQ(*text, "a@b.cd");
    expectTerminalHandedBack(t);

    ASSERT_EQ(t.writes.size(), 17u);
    EXPECT_EQ(t.writes[0], promptLine(kBadIcon, "█"));
    EXPECT_EQ(t.writes[7], up(1) + promptLine(kBadIcon, " a@b.cd█"));
    EXPECT_EQ(t.writes[8], up(1) + promptLine(kBadIcon, " a@b.cd█") +
                               "\x1b[31m>>\x1b[0m \x1b[31minvalid email address format\x1b[0m\n");
    // The complaint goes with the next key; the block stands in for the character under the cursor.
    EXPECT_EQ(t.writes[9], up(2) + promptLine(kBadIcon, " a@b.c█"));
    EXPECT_EQ(t.writes[14], up(1) + promptLine(kBadIcon, " █@b.cd"));
    EXPECT_EQ(t.writes[15], up(1) + promptLine(kGoodIcon, "█@b.cd"));
    EXPECT_EQ(t.writes[16], up(1) + "\x1b[2mEmail\x1b[0m\x1b[2m:\x1b[0m a@b.cd\n");
  }
}

TEST(PromptText, Editing) {
  struct Case {
    std::string name;
    std::string keys;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"trailing blanks are kept", "a@b.cd  ", "a@b.cd  "},
      {"insert in the middle", "ac\x1b[Db", "abc"},
      {"ctrl-b and ctrl-f stay within the text", "ab\x02\x02\x02\x7f\x06\x06\x06\x06\x63", "abc"},
      {"backspace and ctrl-h", "abcd\x7f\x08", "ab"},
      {"whole characters", "x\xc3\xa9\xe2\x82\xac\x7f\x1b[D\x7fz", "z\xc3\xa9"},
      {"keys without an effect", "a\x0e\x10\x1b[A\x1b[B\t\x1b[3~b", "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTerminal t(c.keys + "\r");
    auto text = PromptText(t, "Text", nullptr);
    ASSERT_TRUE(text.has_value()) << text.error().message();
    EXPECT_EQ(*text, c.text);
  }
}

TEST(PromptText, EnterStaysRefusedUntilTheTextPasses) {
  FakeTerminal t("\r\r");
  auto text = PromptText(t, "Email", kEmailLike);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(), "^D");
  const std::string refused =
      promptLine(kBadIcon, "█") + "\x1b[31m>>\x1b[0m \x1b[31minvalid email address format\x1b[0m\n";
  ASSERT_EQ(t.writes.size(), 4u);
  EXPECT_EQ(t.writes[1], up(1) + refused);
  EXPECT_EQ(t.writes[2], up(2) + refused);
  EXPECT_EQ(t.writes[3], up(2) + "\n");
}

TEST(Confirm, OnlyASingleYIsYes) {
  const std::string label = "Continue with deployment";
  const std::string no = up(1) + kBadIcon + " \x1b[1m" + label + "\x1b[0m\x1b[1m:\x1b[0m \n";
  struct Case {
    std::string keys;
    std::string answer;
    bool yes;
    std::string last;
  };
  const std::vector<Case> cases = {
      {"y", "y", true, up(1) + "\x1b[2m" + label + "\x1b[0m\x1b[2m:\x1b[0m y\n"},
      {"Y", "Y", true, up(1) + "\x1b[2m" + label + "\x1b[0m\x1b[2m:\x1b[0m Y\n"},
      {"yes", "yes", false, no},
      {"n", "n", false, no},
      {"", "", false, no},
      {" y", " y", false, no},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.keys));
    FakeTerminal t(c.keys + "\r");
    Confirmation got = Confirm(t, label);
    EXPECT_EQ(got.answer, c.answer);
    if (c.yes) {
      EXPECT_FALSE(got.error.has_value());
    } else {
      ASSERT_TRUE(got.error.has_value());
      EXPECT_EQ(got.error->message(), "");
    }
    expectTerminalHandedBack(t);
    EXPECT_EQ(t.writes.front(),
              "\x1b[1m\x1b[34m?\x1b[0m \x1b[1m" + label + "\x1b[0m? \x1b[2m[y/N]\x1b[0m █\n");
    EXPECT_EQ(t.writes.back(), c.last);
  }
}

// Runs one widget and reports its error message, or "" when it returned normally.
using Runner = std::function<std::string(Terminal&)>;

const std::vector<std::pair<std::string, Runner>>& widgets() {
  static const std::vector<std::pair<std::string, Runner>> all = {
      {"select",
       [](Terminal& t) {
         auto r = Select(t, "Pick", {"a", "b", "c"}, 5);
         return r ? std::string() : r.error().message();
       }},
      {"text",
       [](Terminal& t) {
         auto r = PromptText(t, "Email", kEmailLike);
         return r ? std::string() : r.error().message();
       }},
      {"confirm",
       [](Terminal& t) {
         auto r = Confirm(t, "Go");
         return r.error ? r.error->message() : std::string("<no error>");
       }},
  };
  return all;
}

TEST(Widgets, AbortsClearTheFrameAndHandBackTheTerminal) {
  struct Case {
    std::string name;
    std::string keys;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"ctrl-c", "\x03", "^C"},
      {"ctrl-c after typing", "jx\x03y", "^C"},
      {"ctrl-d", "\x04", "^D"},
      {"end of input", "", "^D"},
      {"end of input after typing", "jx", "^D"},
      {"end of input after a lone escape", "\x1b", "^D"},
  };
  for (const auto& [widget, run] : widgets()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(widget + ": " + c.name);
      FakeTerminal t(c.keys);
      EXPECT_EQ(run(t), c.error);
      expectTerminalHandedBack(t);
      ASSERT_GE(t.writes.size(), 2u);
      size_t lines = widget == "select" ? 5 : 1;
      EXPECT_EQ(t.writes.back(), up(lines) + "\n");
    }
  }
}

TEST(Widgets, RawModeFailureIsReturnedAndNothingIsDrawn) {
  for (const auto& [widget, run] : widgets()) {
    SCOPED_TRACE(widget);
    FakeTerminal t("\r");
    t.fail_enter = true;
    EXPECT_EQ(run(t), "failed to set the terminal to raw mode: fake");
    EXPECT_EQ(t.enters, 1);
    EXPECT_EQ(t.leaves, 0);
    EXPECT_TRUE(t.writes.empty());
  }
}

// Where the output is a file or a pipe: the first frame that waits for someone, once, and the
// line that stays, all plain text; nothing for a terminal to move or colour.
TEST(Widgets, NoTerminalGetsPlainTextOnly) {
  struct Case {
    std::string widget;
    std::vector<std::string> chunks;  // an empty first chunk: the widget waits before the first key
    std::vector<std::string> writes;
  };
  const Case cases[] = {
      {"select", {"j\r"}, {"> b\n"}},
      {"select",
       {"", "j", "\r"},
       {"Use the arrow keys to navigate: ↓ ↑ → ← \n? Pick: \n  > a\n    b\n    c\n", "> b\n"}},
      {"select",
       {"", "\x04"},
       {"Use the arrow keys to navigate: ↓ ↑ → ← \n? Pick: \n  > a\n    b\n    c\n", "\n"}},
      {"text", {"", " x\r", "\x1b[D\x7f\r"}, {"x Email: \n", "Email: x\n"}},
      {"confirm", {"y\r"}, {"Go: y\n"}},
      {"confirm", {"", "no\r"}, {"? Go? [y/N] \n", "x Go: \n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.widget + " " + testing::PrintToString(c.chunks));
    FakeTerminal t(c.chunks);
    t.output_is_terminal = false;
    for (const auto& [widget, run] : widgets()) {
      if (widget == c.widget) run(t);
    }
    EXPECT_EQ(t.writes, c.writes);
    expectTerminalHandedBack(t);
  }
}

const std::vector<Size> kWindowSizes = {{20, 6}, {40, 6}, {80, 6}, {200, 6}, {50, 24}, {12, 3}};

// What the terminal's output processing makes of the line feeds.
std::string crlf(std::string_view s) {
  std::string out;
  for (char c : s) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

// The part of a write after the erase of the last frame.
std::string withoutErase(const std::string& w) {
  if (!w.starts_with("\x1b[")) return w;
  size_t at = w.find("\x1b[J");
  return at == std::string::npos ? w : w.substr(at + 3);
}

// `frame` alone on a fresh screen of the given size.
Screen render(const std::string& frame, size_t columns, size_t rows) {
  Screen screen(columns, rows);
  screen.Feed(crlf(frame));
  return screen;
}

// Replays a widget's writes on a screen of the window sizes it saw, from the top left corner.
// Every frame must replace the last exactly: nothing is left above it (where the replay has no
// other output, also none of what a resize pushed into the history and a larger window brought
// back), the frame leaves two rows of the window free (so its first row stays on the screen),
// and from there down the screen shows what the frame alone shows. `each` gets every frame but
// the last write alone on a screen; the screen after the last write is returned.
Screen replay(const FakeTerminal& t, const std::function<void(size_t frame, const Screen&)>& each) {
  Size first = t.sizes_at_writes.at(0).value();
  Screen screen(first.columns, first.rows);
  for (size_t i = 0; i < t.writes.size(); ++i) {
    SCOPED_TRACE(fmt::format("write {}: {}", i, testing::PrintToString(t.writes[i])));
    Size size = t.sizes_at_writes[i].value();
    if (size.columns != screen.columns() || size.rows != screen.rows()) {
      screen.Resize(size.columns, size.rows);
    }
    std::string frame = withoutErase(t.writes[i]);
    screen.Feed(crlf(t.writes[i]));
    size_t frame_rows = Screen::RowsTaken(crlf(frame), size.columns);
    bool result = i + 1 == t.writes.size();
    if (frame_rows > screen.cursor_row()) {
      // Only a long result line may scroll.
      if (!result) ADD_FAILURE() << "the frame's first row went off the screen";
      continue;
    }
    if (!result && size.rows > 2) {
      EXPECT_LE(frame_rows, size.rows - 2) << "nor may it start in the first row";
    }
    std::vector<std::string> shown = screen.Rows();
    const size_t top = screen.cursor_row() - frame_rows;
    for (size_t r = 0; r < top; ++r) EXPECT_EQ(shown[r], "") << "row " << r << " is no part of the frame";
    shown.erase(shown.begin(), shown.begin() + static_cast<long>(top));
    Screen alone = render(frame, size.columns, size.rows);
    std::vector<std::string> alone_rows = alone.Rows();
    alone_rows.resize(shown.size());
    EXPECT_EQ(shown, alone_rows);
    if (!result) each(i, alone);
  }
  return screen;
}

// Names read from files may hold escape sequences: rows show them escaped, the choice is the name.
TEST(Select, ItemsAreShownWithTheirControlCharactersEscaped) {
  const std::vector<std::string> items = {"evil\x1b]0;owned\x07\x1b[2J.example.com", "tab\there", "plain"};
  FakeTerminal t("\r");
  auto choice = Select(t, "Select SSH host", items, 5);
  ASSERT_TRUE(choice.has_value());
  EXPECT_EQ(choice->item, items[0]);
  Screen screen = render(t.writes[0], 80, 24);
  EXPECT_EQ(screen.Lines(),
            (std::vector<std::string>{"Use the arrow keys to navigate: ↓ ↑ → ←",
                                      "? Select SSH host:", "  > evil\\x1b]0;owned\\a\\x1b[2J.example.com",
                                      "    tab\\there", "    plain"}));
  EXPECT_EQ(withoutErase(t.writes[1]),
            "\x1b[1;32m> \x1b[0m\x1b[1;32mevil\\x1b]0;owned\\a\\x1b[2J.example.com\x1b[0m\n");
}

std::string joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  return all;
}

TEST(Select, EveryFrameReplacesTheLastAtAnyWindowSize) {
  const size_t n = AwkwardNames().size();
  // Down to the last item and back up: after key k the cursor is on item k, then on 2(n-1)-k.
  const std::string keys = repeat("j", n - 1) + repeat("k", n - 1) + "\r";
  for (Size size : kWindowSizes) {
    SCOPED_TRACE(fmt::format("{}x{}", size.columns, size.rows));
    FakeTerminal t(keys);
    t.size = size;
    auto choice = Select(t, "Select the Common Name (CN)", AwkwardNames(), 10);
    ASSERT_TRUE(choice.has_value()) << choice.error().message();
    EXPECT_EQ(choice->index, 0u);
    ASSERT_EQ(t.writes.size(), 2 * n);
    Screen screen = replay(t, [&](size_t frame, const Screen& s) {
      ExpectActiveRow(s, AwkwardNames()[frame < n ? frame : 2 * (n - 1) - frame]);
      if (size.rows == 24) {
        EXPECT_EQ(s.Lines().size(), 12u) << "a frame that fits is drawn whole";
      }
    });
    EXPECT_EQ(screen.AllLines(), std::vector<std::string>{"> " + AwkwardNames()[0]});
  }
}

TEST(Select, ResizeRedrawsForTheNewSizeBeforeTheNextKey) {
  FakeTerminal t(std::vector<std::string>{"jj", "l", "k", "j", "\r"});
  t.size = Size{80, 6};
  t.ResizeBefore(1, {20, 6});
  t.ResizeBefore(2, {200, 6});
  t.ResizeBefore(3, {12, 3});
  t.ResizeBefore(4, {40, 24});
  auto choice = Select(t, "Select the Common Name (CN)", AwkwardNames(), 10);
  ASSERT_TRUE(choice.has_value()) << choice.error().message();
  EXPECT_EQ(choice->index, 11u);
  // The first frame, one for each key and each resize, the result.
  ASSERT_EQ(t.writes.size(), 1u + 5 + 4 + 1);
  const std::vector<size_t> cursor = {0, 1, 2, 2, 11, 11, 10, 10, 11, 11};
  replay(t, [&](size_t frame, const Screen& s) { ExpectActiveRow(s, AwkwardNames()[cursor.at(frame)]); });
}

// A narrower window pushes the top of a list into the terminal's history, and a wider one
// brings it back: no row of it may stay above the list (replay checks every frame).
TEST(Select, NoStaleRowThroughResizes) {
  struct Case {
    const char* name;
    Size start;
    std::vector<Size> sizes;  // one before each key but the last
  };
  const Case cases[] = {
      {"100 to 40 and back", {100, 6}, {{40, 6}, {100, 6}}},
      {"tall to 20x6, a move, wide", {80, 24}, {{20, 6}, {20, 6}, {200, 6}}},
      {"narrow twice, then wide and tall", {100, 10}, {{40, 10}, {20, 10}, {100, 24}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> keys(c.sizes.size() + 1, "j");
    keys.back() = "\r";
    FakeTerminal t(keys);
    t.size = c.start;
    for (size_t i = 0; i < c.sizes.size(); ++i) t.ResizeBefore(i + 1, c.sizes[i]);
    auto choice = Select(t, "Select the Common Name (CN)", AwkwardNames(), 10);
    ASSERT_TRUE(choice.has_value()) << choice.error().message();
    Screen screen = replay(t, [](size_t, const Screen&) {});
    EXPECT_EQ(screen.Lines(), std::vector<std::string>{"> " + AwkwardNames()[choice->index]});
  }
}

TEST(PromptText, EveryFrameReplacesTheLastAtAnyWindowSize) {
  const std::string address = "admin@" + LongName();
  // Refused for the blank in front; the blank is then taken out from the far end of the text.
  const std::string keys = " " + address + "\r" + repeat("\x1b[D", address.size()) + "\x7f\r";
  const size_t refused = address.size() + 2;  // the frame after the first Enter
  for (Size size : kWindowSizes) {
    SCOPED_TRACE(fmt::format("{}x{}", size.columns, size.rows));
    FakeTerminal t(keys);
    t.size = size;
    auto text = PromptText(t, "Email", kEmailLike);
    ASSERT_TRUE(text.has_value()) << text.error().message();
    EXPECT_EQ(*text, address);
    Screen screen = replay(t, [&](size_t frame, const Screen& s) {
      std::string shown = "\n" + joined(s.Lines());
      EXPECT_NE(shown.find("█"), std::string::npos) << "the cursor must stay in sight";
      // The complaint's start, at least, shows where the frame has two rows.
      bool complaint = shown.find("\n>> ") != std::string::npos;
      EXPECT_EQ(complaint, frame == refused && size.rows >= 4);
    });
    EXPECT_EQ(screen.AllLines(), std::vector<std::string>{"Email: " + address});
  }
}

TEST(PromptText, ResizeKeepsTheComplaint) {
  FakeTerminal t(std::vector<std::string>{"ab\x1b[D\x1b[D \r", "\x7f\r"});
  t.size = Size{80, 24};
  t.ResizeBefore(1, {4, 6});
  auto text = PromptText(t, "Email", kEmailLike);
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text, "ab");
  ASSERT_EQ(t.writes.size(), 10u);
  replay(t, [&](size_t frame, const Screen& s) {
    if (frame == 6) {
      EXPECT_EQ(s.Lines().back(), ">> invalid email address format");
    } else if (frame == 7) {
      // Four columns, four rows for the frame: the prompt line takes three, the complaint the last.
      EXPECT_EQ(s.Rows(), (std::vector<std::string>{"x Em", "ail:", "  █b", ">> …", "", ""}));
    } else if (frame == 8) {
      EXPECT_EQ(s.Rows(), (std::vector<std::string>{"v Em", "ail:", " █b", "", "", ""}));
    }
  });
}

// The complaint is wrapped, not cut, wherever it fits with a row of the prompt line: the prompt
// line gives way to it.
TEST(PromptText, TheComplaintWrapsWhereItFits) {
  struct Case {
    Size size;
    std::vector<std::string> rows;  // of the frame that shows the complaint
  };
  const Case cases[] = {
      {{20, 6}, {"x Enter the email ad", "dress: …example.com█", ">> invalid email add", "ress format"}},
      {{40, 6}, {"x Enter the email address:  admin@exampl", "e.com█", ">> invalid email address format"}},
      // Too narrow for the whole complaint: the prompt line first, the complaint cut short.
      {{12, 5}, {"x Enter the…", "…█", ">> invalid …"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{}", c.size.columns, c.size.rows));
    FakeTerminal t(std::vector<std::string>{" admin@example.com\r", "\x03"});
    t.size = c.size;
    EXPECT_FALSE(PromptText(t, "Enter the email address", kEmailLike).has_value());
    bool seen = false;
    replay(t, [&](size_t, const Screen& s) {
      if (joined(s.Lines()).find(">>") == std::string::npos) return;
      seen = true;
      std::vector<std::string> rows = s.Rows();
      rows.resize(c.rows.size());
      EXPECT_EQ(rows, c.rows);
    });
    EXPECT_TRUE(seen);
  }
}

TEST(Confirm, EveryFrameReplacesTheLastAtAnyWindowSize) {
  const std::string answer = repeat("yes", 30);
  for (Size size : kWindowSizes) {
    SCOPED_TRACE(fmt::format("{}x{}", size.columns, size.rows));
    FakeTerminal t(answer + "\r");
    t.size = size;
    Confirmation got = Confirm(t, "Continue with deployment");
    EXPECT_EQ(got.answer, answer);
    Screen screen = replay(t, [](size_t, const Screen& s) {
      EXPECT_NE(joined(s.Lines()).find("█"), std::string::npos) << "the cursor must stay in sight";
    });
    EXPECT_EQ(screen.AllLines(), std::vector<std::string>{"x Continue with deployment:"});
  }
}

TEST(Widgets, AbortsLeaveNoStaleLineAtAnyWindowSize) {
  for (Size size : kWindowSizes) {
    for (const auto& [widget, run] : widgets()) {
      SCOPED_TRACE(fmt::format("{} at {}x{}", widget, size.columns, size.rows));
      FakeTerminal t(std::string(widget == "select" ? "jj" : "grafana.monitoring.eu-central-1") + "\x03");
      t.size = size;
      run(t);
      Screen screen = replay(t, [](size_t, const Screen&) {});
      EXPECT_EQ(screen.AllLines(), std::vector<std::string>{});
      EXPECT_EQ(screen.cursor_row(), 1u);
    }
  }
}

}  // namespace
}  // namespace term
