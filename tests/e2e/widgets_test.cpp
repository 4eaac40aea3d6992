// The widgets on a real console: a pseudo-terminal in raw mode, and piped standard input.
#include <signal.h>
#include <termios.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/pty.h"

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

RunResult runPiped(std::vector<std::string> args, std::string input) {
  RunOptions o;
  o.program = WIDGET_DEMO_BINARY;
  o.args = std::move(args);
  o.stdin_data = std::move(input);
  return Run(o);
}

TEST(WidgetsPiped, SelectReadsKeysFromTheStream) {
  RunResult r = runPiped({"select", "5", "Pick", "a", "b", "c"}, "\x1b[B\n");
  const std::string head =
      "\x1b[2mUse the arrow keys to navigate: ↓ ↑ → ← \x1b[0m\n\x1b[34m?\x1b[0m Pick: \n";
  EXPECT_EQ(r.out, kHide + head + "  \x1b[32m> \x1b[0m\x1b[32ma\x1b[0m\n    b\n    c\n" +  //
                       "\x1b[5A\x1b[J" + head + "    a\n  \x1b[32m> \x1b[0m\x1b[32mb\x1b[0m\n    c\n" +
                       "\x1b[5A\x1b[J\x1b[1;32m> \x1b[0m\x1b[1;32mb\x1b[0m\n" + kShow + "chosen: [b] at 1\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(WidgetsPiped, EndOfInputAndSharedInput) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    std::string tail;  // the end of standard output
  };
  const std::vector<Case> cases = {
      {"select, input ends",
       {"select", "5", "Pick", "a", "b"},
       "j",
       "\x1b[4A\x1b[J\n" + kShow + "error: ^D\n"},
      {"text, input ends before Enter", {"text", "Name"}, "abc", "\x1b[1A\x1b[J\n" + kShow + "error: ^D\n"},
      {"text, carriage return is Enter too", {"text", "Name"}, "abc\r", kShow + "accepted: [abc]\n"},
      {"confirmation, input ends",
       {"confirm", "Go"},
       "",
       "\x1b[1A\x1b[J\n" + kShow + "answer: [] error: [^D]\n"},
      {"widget and line read share the input",
       {"--then-line", "confirm", "Go"},
       "y\nnext answer\n",
       kShow + "answer: [y] error: none\nline: got: [next answer]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = runPiped(c.args, c.input);
    EXPECT_TRUE(r.out.ends_with(c.tail)) << testing::PrintToString(r.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

}  // namespace
