// The widgets on a real console: a pseudo-terminal in raw mode, and piped standard input.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/pty.h"
#include "support/screen.h"
#include "support/widget_screens.h"

using namespace testing_support;

namespace {

const std::string kHide = "\x1b[?25l";
const std::string kShow = "\x1b[?25h";

PtyOptions demo(std::vector<std::string> args) {
  PtyOptions o;
  o.program = WIDGET_DEMO_BINARY;
  o.args = std::move(args);
  return o;
}

const std::vector<std::string> kSelectArgs = {"select", "5",     "Pick a host", "alpha", "beta",
                                              "gamma",  "delta", "epsilon",     "zeta"};

void expectRaw(const termios& t) {
  EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_iflag & (ICRNL | IXON), 0u);
  EXPECT_NE(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);
}

void expectPutBack(const PtyProcess& p) {
  const termios& before = p.InitialTermios();
  termios after = p.CurrentTermios();
  // The comparison means something only if the terminal started out in its normal mode.
  ASSERT_EQ(before.c_lflag & (ECHO | ICANON | ISIG), tcflag_t{ECHO | ICANON | ISIG});
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
  EXPECT_EQ(after.c_cc[VTIME], before.c_cc[VTIME]);
}

TEST(WidgetsOnPty, SelectWithArrowKeysThenTheConsoleIsNormalAgain) {
  std::vector<std::string> args = kSelectArgs;
  args.insert(args.begin(), "--then-line");
  PtyProcess p(demo(args));
  ASSERT_TRUE(p.WaitFor("epsilon\r\n"));
  EXPECT_EQ(p.Output(), kHide + "\x1b[2mUse the arrow keys to navigate: ↓ ↑ → ← \x1b[0m\r\n" +
                            "\x1b[34m?\x1b[0m Pick a host: \r\n" +
                            "  \x1b[32m> \x1b[0m\x1b[32malpha\x1b[0m\r\n" +
                            "    beta\r\n    gamma\r\n    delta\r\n↓   epsilon\r\n");
  expectRaw(p.CurrentTermios());

  p.Send("\x1b[B");
  ASSERT_TRUE(p.WaitFor("\x1b[32mbeta\x1b[0m\r\n"));
  p.Send("\x1bOB");
  ASSERT_TRUE(p.WaitFor("\x1b[32mgamma\x1b[0m\r\n"));
  p.Send("\r");
  ASSERT_TRUE(p.WaitFor("\x1b[7A\x1b[J\x1b[1;32m> \x1b[0m\x1b[1;32mgamma\x1b[0m\r\n" + kShow +
                        "chosen: [gamma] at 2\r\n"));

  // Back in its normal mode the terminal echoes a typed line and turns Enter into a line feed.
  ASSERT_TRUE(p.WaitFor("line: "));
  p.Send("typed back\r");
  ASSERT_TRUE(p.WaitFor("typed back\r\ngot: [typed back]\r\n"));
  PtyExit e = p.Finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_FALSE(e.timed_out);
  expectPutBack(p);
}

TEST(WidgetsOnPty, TextAndConfirmationAnswers) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string shown;  // text to wait for before typing
    std::string keys;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"text edited with the arrow keys", {"text", "Name"}, "Name", "bo\x1b[Dx\x1bOC!\r", "accepted: [bxo!]"},
      {"text refused, then fixed", {"text", "Name"}, "Name", " n\r\x1b[D\x7f\r", "accepted: [n]"},
      {"confirmation yes", {"confirm", "Go on"}, "Go on", "Y\r", "answer: [Y] error: none"},
      {"confirmation no", {"confirm", "Go on"}, "Go on", "yes\r", "answer: [yes] error: []"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PtyProcess p(demo(c.args));
    ASSERT_TRUE(p.WaitFor(c.shown));
    p.Send(c.keys);
    ASSERT_TRUE(p.WaitFor(kShow + c.result + "\r\n"));
    EXPECT_EQ(p.Finish().status, 0);
    expectPutBack(p);
  }
}

TEST(WidgetsOnPty, CtrlCAndCtrlDAreAnswersNotSignals) {
  // Each widget with how the demo reports its error.
  const std::vector<std::pair<std::vector<std::string>, std::string>> widgets = {
      {kSelectArgs, "error: "}, {{"text", "Name"}, "error: "}, {{"confirm", "Go on"}, "answer: [] error: ["}};
  for (const auto& [args, report] : widgets) {
    for (const auto& [key, error] : {std::pair{"\x03", "^C"}, std::pair{"\x04", "^D"}}) {
      SCOPED_TRACE(args[0] + " " + error);
      PtyProcess p(demo(args));
      ASSERT_TRUE(p.WaitFor(kHide));
      p.Send(std::string("ab") + key);
      ASSERT_TRUE(p.WaitFor("\x1b[J\r\n" + kShow + report + error));
      PtyExit e = p.Finish();
      EXPECT_EQ(e.status, 0);
      EXPECT_EQ(e.signal, 0);
      expectPutBack(p);
    }
  }
}

TEST(WidgetsOnPty, TerminalIsPutBackWhenASignalEndsTheProgram) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    PtyProcess p(demo(kSelectArgs));
    ASSERT_TRUE(p.WaitFor("epsilon\r\n"));
    expectRaw(p.CurrentTermios());
    p.Kill(sig);
    PtyExit e = p.Finish();
    EXPECT_EQ(e.signal, sig);
    EXPECT_TRUE(p.Output().ends_with(kShow)) << testing::PrintToString(p.Output());
    expectPutBack(p);
  }
}

TEST(ScreenModel, RendersLikeATerminal) {
  struct Case {
    std::string name;
    size_t columns, rows;
    std::string bytes;
    std::vector<std::string> shown;
    size_t scrolled = 0;
  };
  const std::vector<Case> cases = {
      {"line ends", 10, 3, "ab\r\ncd\r\n", {"ab", "cd", ""}},
      {"a full row wraps only when the next character comes", 3, 3, "abc\r\nd", {"abc", "d", ""}},
      {"and then it does", 3, 3, "abcd", {"abc", "d", ""}},
      {"a wide character moves on rather than split", 3, 3, "ab\u8a3c\u660e", {"ab", "\u8a3c", "\u660e"}},
      {"a combining mark joins the character before", 6, 1, "cafe\u0301!", {"cafe\u0301!"}},
      {"moves and erasing", 5, 3, "abcde\r\nfghij\r\nklm\x1b[2A\x1b[K\x1b[B\x1b[2D\x1b[J", {"abc", "f", ""}},
      {"moves stop at the edges", 3, 2, "\x1b[9A\x1b[9Dx\x1b[9B\x1b[9Cy", {"x", "  y"}},
      {"absolute position", 5, 3, "abc\x1b[2;3HX\x1b[H\x1b[2K", {"", "  X", ""}},
      {"styles and private modes take no room", 4, 1, "\x1b[?25l\x1b[1;32mok\x1b[0m!", {"ok!"}},
      {"scrolling at the bottom", 5, 2, "1\r\n2\r\n3\r\n", {"3", ""}, 2},
      {"wrapping at the bottom scrolls too", 2, 2, "abcde", {"cd", "e"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Screen screen(c.columns, c.rows);
    screen.Feed(c.bytes);
    EXPECT_EQ(screen.Rows(), c.shown);
    EXPECT_EQ(screen.scrolled(), c.scrolled);
  }
}

TEST(ScreenModel, LinesJoinWrappedRowsAndFeedsMayCutAnywhere) {
  const std::string bytes = "\x1b[32mab\u8a3c\x1b[0m\r\n\r\nxyz\r\n";
  Screen screen(3, 2);
  for (char c : bytes) screen.Feed(std::string_view(&c, 1));
  EXPECT_EQ(screen.AllLines(), (std::vector<std::string>{"ab\u8a3c", "", "xyz"}));
  EXPECT_EQ(screen.Lines(), std::vector<std::string>{"xyz"});
  EXPECT_EQ(Screen::RowsTaken(bytes, 3), 4u);
}

TEST(ScreenModel, ResizeWrapsLinesAgain) {
  Screen screen(10, 4);
  screen.Feed("0123456789abc\r\n\u8a3cxy\r\n");
  EXPECT_EQ(screen.Rows(), (std::vector<std::string>{"0123456789", "abc", "\u8a3cxy", ""}));
  // Narrower: the first line takes three rows, so the top one goes to the history.
  screen.Resize(5, 4);
  EXPECT_EQ(screen.Rows(), (std::vector<std::string>{"56789", "abc", "\u8a3cxy", ""}));
  EXPECT_EQ(screen.cursor_row(), 3u);
  screen.Resize(3, 4);
  EXPECT_EQ(screen.Rows(), (std::vector<std::string>{"c", "\u8a3cx", "y", ""}));
  // Wider again: the history comes back.
  screen.Resize(20, 5);
  EXPECT_EQ(screen.Rows(), (std::vector<std::string>{"0123456789abc", "\u8a3cxy", "", "", ""}));
  EXPECT_EQ(screen.cursor_row(), 2u);
  EXPECT_EQ(screen.scrolled(), 0u);
}

// A program on a pseudo-terminal, and the screen a terminal of the same size shows of it.
class OnScreen {
 public:
  OnScreen(PtyOptions options, unsigned short cols, unsigned short rows) : screen_(cols, rows) {
    options.cols = cols;
    options.rows = rows;
    pty_ = std::make_unique<PtyProcess>(options);
  }

  PtyProcess& pty() { return *pty_; }
  const Screen& screen() const { return screen_; }
  void Send(std::string_view keys) { pty_->Send(keys); }
  // Waits until the program has drawn its answer to what came before, and renders it.
  ::testing::AssertionResult Settle() {
    auto settled = pty_->Settle();
    feed();
    return settled;
  }
  // The terminal and the screen take the new size while the program waits for input.
  void Resize(unsigned short cols, unsigned short rows) {
    feed();
    screen_.Resize(cols, rows);
    pty_->Resize(cols, rows);
  }
  PtyExit Finish() {
    PtyExit e = pty_->Finish();
    feed();
    return e;
  }

  // The widget's last frame replaced everything it drew before: the frame leaves the window's
  // last two rows free, from its first row down the screen shows what the frame alone would
  // show, and the `above` rows above it hold what was there before the widget (here: nothing),
  // none of an earlier frame, also none that a resize pushed into the terminal's history and a
  // larger window brought back. Returns the frame alone on a screen.
  Screen ExpectCleanFrame(const std::vector<std::string>& above = {}) const {
    const std::string& out = pty_->Output();
    size_t erase = out.rfind("\x1b[J");
    size_t start = erase != std::string::npos ? erase + 3 : out.rfind("\x1b[?25l") + 6;
    std::string frame = out.substr(start);
    Screen alone(screen_.columns(), screen_.rows());
    alone.Feed(frame);
    size_t rows = Screen::RowsTaken(frame, screen_.columns());
    EXPECT_LE(rows + 2, screen_.rows()) << testing::PrintToString(frame);
    EXPECT_LE(rows, screen_.cursor_row());
    if (rows > screen_.cursor_row()) return alone;
    std::vector<std::string> shown = screen_.Rows();
    const size_t top = screen_.cursor_row() - rows;
    std::vector<std::string> before(shown.begin(), shown.begin() + static_cast<long>(top));
    std::vector<std::string> want_before = above;
    want_before.insert(want_before.begin(), top > above.size() ? top - above.size() : 0, "");
    if (want_before.size() > top)
      want_before.erase(want_before.begin(), want_before.end() - static_cast<long>(top));
    EXPECT_EQ(before, want_before) << "rows above the frame";
    shown.erase(shown.begin(), shown.begin() + static_cast<long>(top));
    std::vector<std::string> expected = alone.Rows();
    expected.resize(shown.size());
    EXPECT_EQ(shown, expected);
    return alone;
  }

 private:
  void feed() {
    screen_.Feed(std::string_view(pty_->Output()).substr(fed_));
    fed_ = pty_->Output().size();
  }

  Screen screen_;
  std::unique_ptr<PtyProcess> pty_;
  size_t fed_ = 0;
};

std::vector<std::string> selectArgs(const std::vector<std::string>& items) {
  std::vector<std::string> args = {"select", "10", "Select the Common Name (CN)"};
  args.insert(args.end(), items.begin(), items.end());
  return args;
}

const std::vector<unsigned short> kWidths = {20, 40, 80, 200};

TEST(WidgetsOnPty, ListStaysCleanAtAnyWidth) {
  const std::vector<std::string>& names = AwkwardNames();
  // Each key with the item the cursor is on after it.
  const std::vector<std::pair<std::string, size_t>> keys = {{"\x1b[B", 1}, {"\x1b[B", 2},  {"\x1b[B", 3},
                                                            {"\x1b[A", 2}, {"\x1b[C", 11}, {"\x1b[D", 0}};
  // How the list ends, and what stays on the screen then.
  const std::vector<std::pair<std::string, std::vector<std::string>>> endings = {
      {"\r", {"> " + names[0], "chosen: [" + names[0] + "] at 0"}},
      {"\x03", {"", "error: ^C"}},
  };
  for (unsigned short width : kWidths) {
    for (const auto& [last_key, last_lines] : endings) {
      SCOPED_TRACE(fmt::format("{} columns, ending with {}", width, testing::PrintToString(last_key)));
      OnScreen s(demo(selectArgs(names)), width, 6);
      ASSERT_TRUE(s.Settle());
      ExpectActiveRow(s.ExpectCleanFrame(), names[0]);
      for (const auto& [key, cursor] : keys) {
        s.Send(key);
        ASSERT_TRUE(s.Settle());
        ExpectActiveRow(s.ExpectCleanFrame(), names[cursor]);
      }
      s.Send(last_key);
      EXPECT_EQ(s.Finish().status, 0);
      EXPECT_EQ(s.screen().AllLines(), last_lines);
    }
  }
}

TEST(WidgetsOnPty, ResizeWhileAListIsShown) {
  const std::vector<std::string>& names = AwkwardNames();
  std::vector<std::string> args = selectArgs(names);
  args.insert(args.begin(), "--own-winch");
  OnScreen s(demo(args), 80, 6);
  ASSERT_TRUE(s.Settle());
  s.Send("\x1b[B");
  ASSERT_TRUE(s.Settle());
  // Each new size with a key pressed in it and the item the cursor is on then.
  const std::vector<std::tuple<unsigned short, unsigned short, std::string, size_t>> steps = {
      {20, 6, "\x1b[B", 2},
      {200, 6, "\x1b[C", 11},
      {40, 6, "\x1b[A", 10},
      {12, 3, "\x1b[D", 0},
      {80, 24, "j", 1}};
  size_t cursor = 1;
  for (const auto& [cols, rows, key, next] : steps) {
    SCOPED_TRACE(fmt::format("{}x{}", cols, rows));
    s.Resize(cols, rows);
    // Redrawn for the new size without waiting for a key.
    ASSERT_TRUE(s.Settle());
    ExpectActiveRow(s.ExpectCleanFrame(), names[cursor]);
    s.Send(key);
    ASSERT_TRUE(s.Settle());
    ExpectActiveRow(s.ExpectCleanFrame(), names[next]);
    cursor = next;
  }
  s.Send("\r");
  EXPECT_EQ(s.Finish().status, 0);
  // Nothing that a resize pushed into the terminal's history and a larger window brought back
  // stays on the screen.
  EXPECT_EQ(s.screen().Lines(), (std::vector<std::string>{"> " + names[1], "chosen: [" + names[1] + "] at 1",
                                                          "SIGWINCH handler: given back"}));
}

TEST(WidgetsOnPty, NoStaleRowThroughResizes) {
  const std::vector<std::string>& names = AwkwardNames();
  struct Step {
    unsigned short cols, rows;
    std::string key;  // pressed after the resize, "" for none
  };
  const std::vector<std::pair<Step, std::vector<Step>>> cases = {
      {{100, 6, ""}, {{40, 6, ""}, {100, 6, "j"}}},
      {{80, 24, "j"}, {{20, 6, "j"}, {20, 6, "k"}, {200, 6, "j"}}},
  };
  for (const auto& [start, steps] : cases) {
    SCOPED_TRACE(fmt::format("from {}x{}", start.cols, start.rows));
    OnScreen s(demo(selectArgs(names)), start.cols, start.rows);
    ASSERT_TRUE(s.Settle());
    size_t cursor = 0;
    for (const Step& step : std::vector<Step>{start}) {
      if (step.key.empty()) continue;
      s.Send(step.key);
      ASSERT_TRUE(s.Settle());
      ++cursor;
    }
    for (const Step& step : steps) {
      SCOPED_TRACE(fmt::format("{}x{} {}", step.cols, step.rows, step.key));
      if (step.cols != s.screen().columns() || step.rows != s.screen().rows()) {
        s.Resize(step.cols, step.rows);
        ASSERT_TRUE(s.Settle());
        ExpectActiveRow(s.ExpectCleanFrame(), names[cursor]);
      }
      if (step.key.empty()) continue;
      s.Send(step.key);
      ASSERT_TRUE(s.Settle());
      cursor = step.key == "j" ? cursor + 1 : cursor - 1;
      ExpectActiveRow(s.ExpectCleanFrame(), names[cursor]);
    }
    s.Send("\r");
    EXPECT_EQ(s.Finish().status, 0);
    EXPECT_EQ(s.screen().Lines(),
              (std::vector<std::string>{"> " + names[cursor],
                                        fmt::format("chosen: [{}] at {}", names[cursor], cursor)}));
  }
}

TEST(WidgetsOnPty, EmailPromptStaysCleanAtAnyWidth) {
  const std::string address = "admin@grafana.monitoring.eu-central-1.prod.example.com";
  for (unsigned short width : kWidths) {
    SCOPED_TRACE(fmt::format("{} columns", width));
    OnScreen s(demo({"text", "Enter the email address"}), width, 6);
    ASSERT_TRUE(s.Settle());
    // Typed with a blank in front, refused, then the blank taken out at the far end.
    s.Send(" " + address);
    ASSERT_TRUE(s.Settle());
    s.ExpectCleanFrame();
    s.Send("\r");
    ASSERT_TRUE(s.Settle());
    EXPECT_TRUE(s.ExpectCleanFrame().Lines().back().starts_with(">> ")) << "the complaint shows";
    for (size_t i = 0; i < address.size(); ++i) s.Send("\x1b[D");
    ASSERT_TRUE(s.Settle());
    s.ExpectCleanFrame();
    s.Send("\x7f\r");
    EXPECT_EQ(s.Finish().status, 0);
    EXPECT_EQ(s.screen().AllLines(), (std::vector<std::string>{"Enter the email address: " + address,
                                                               "accepted: [" + address + "]"}));
  }
}

TEST(WidgetsOnPty, NewOnANarrowShortTerminal) {
  TempDir home;
  const std::vector<std::string>& names = AwkwardNames();
  std::string cn_txt;
  for (size_t i = 0; i + 1 < names.size(); ++i) cn_txt += names[i] + "\n";  // keyferry adds the last
  SeedConfig(home.path(), cn_txt);
  PtyOptions o;
  o.args = {"new"};
  o.env["HOME"] = home.path();
  OnScreen s(o, 40, 6);
  ASSERT_TRUE(s.Settle());
  for (const auto& [key, cursor] :
       std::vector<std::pair<std::string, size_t>>{{"j", 1}, {"j", 2}, {"k", 1}}) {
    s.Send(key);
    ASSERT_TRUE(s.Settle());
    ExpectActiveRow(s.ExpectCleanFrame(), names[cursor]);
  }
  s.Send("\r");
  ASSERT_TRUE(s.Settle());
  s.Send("admin@grafana.monitoring.eu-central-1.prod.example.com");
  ASSERT_TRUE(s.Settle());
  // Above the prompt: the chosen name, and the line that names it.
  Screen earlier(40, 100);
  earlier.Feed("> " + names[1] + "\r\nSelected: " + names[1] + "\r\n");
  std::vector<std::string> above = earlier.Rows();
  above.resize(earlier.cursor_row());
  s.ExpectCleanFrame(above);
  s.Send("\x03");
  PtyExit e = s.Finish();
  EXPECT_EQ(e.status, 130);
  EXPECT_EQ(s.screen().AllLines(),
            (std::vector<std::string>{"> " + names[1], "Selected: " + names[1], "", "Prompt failed: ^C"}));
}

// At 20x6 the complaint about the e-mail address is wrapped whole under the prompt, not cut.
TEST(WidgetsOnPty, NewAtTwentyBySixShowsTheWholeComplaint) {
  TempDir home;
  SeedConfig(home.path(), "shop.example.com\n");
  PtyOptions o;
  o.args = {"new"};
  o.env["HOME"] = home.path();
  OnScreen s(o, 20, 6);
  ASSERT_TRUE(s.Settle());
  s.Send("\r");
  ASSERT_TRUE(s.Settle());
  s.Send("admin@example\r");
  ASSERT_TRUE(s.Settle());
  Screen frame = s.ExpectCleanFrame({"> shop.example.com", "Selected: shop.examp", "le.com"});
  EXPECT_EQ(frame.Lines(), (std::vector<std::string>{"x Enter the email address: …min@example█",
                                                     ">> invalid email address format"}));
  s.Send("\x03");
  EXPECT_EQ(s.Finish().status, 130);
}

RunResult runPiped(std::vector<std::string> args, std::string input) {
  RunOptions o;
  o.program = WIDGET_DEMO_BINARY;
  o.args = std::move(args);
  o.stdin_data = std::move(input);
  return Run(o);
}

// Standard output in a pipe (or a file, a log): the line that stays, as plain text, and no
// cursor or colour sequence; the keys still come from the stream.
TEST(WidgetsPiped, SelectReadsKeysFromTheStream) {
  RunResult r = runPiped({"select", "5", "Pick", "a", "b", "c"}, "\x1b[B\n");
  EXPECT_EQ(r.out, "> b\nchosen: [b] at 1\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

// Output to a file while someone types at the terminal: the question is written once, plain.
TEST(WidgetsPiped, AQuestionAtTheTerminalGoesIntoTheFileOnce) {
  TempDir dir;
  PtyOptions o = demo({"confirm", "Continue with deployment"});
  o.program = "/bin/sh";
  o.args.insert(o.args.begin(), {"-c", "exec \"$0\" \"$@\" > " + (dir / "log"), WIDGET_DEMO_BINARY});
  PtyProcess p(o);
  for (int i = 0; i < 200 && ReadFileOr(dir / "log", "").empty(); ++i) ::usleep(50000);
  p.Send("n");
  p.Send("o\r");
  EXPECT_EQ(p.Finish().status, 0);
  EXPECT_EQ(ReadFileOr(dir / "log"),
            "? Continue with deployment? [y/N] \nx Continue with deployment: \nanswer: [no] error: []\n");
  EXPECT_EQ(p.Output(), "") << "nothing to hide or show on the terminal either";
}

TEST(WidgetsPiped, EndOfInputAndSharedInput) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    std::string tail;  // the end of standard output
  };
  const std::vector<Case> cases = {
      {"select, input ends", {"select", "5", "Pick", "a", "b"}, "j", "\nerror: ^D\n"},
      {"text, input ends before Enter", {"text", "Name"}, "abc", "\nerror: ^D\n"},
      {"text, carriage return is Enter too", {"text", "Name"}, "abc\r", "Name: abc\naccepted: [abc]\n"},
      {"confirmation, input ends", {"confirm", "Go"}, "", "\nanswer: [] error: [^D]\n"},
      {"widget and line read share the input",
       {"--then-line", "confirm", "Go"},
       "y\nnext answer\n",
       "Go: y\nanswer: [y] error: none\nline: got: [next answer]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = runPiped(c.args, c.input);
    EXPECT_EQ(r.out, c.tail);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

}  // namespace
