// A test-only program that shows one widget on the console and prints what it returned:
//   widget_demo [--then-line] [--own-winch] select ROWS LABEL ITEM...
//   widget_demo [--then-line] [--own-winch] text LABEL
//   widget_demo [--then-line] [--own-winch] confirm LABEL
// With --then-line it afterwards asks for one line through the ordinary line read, so a test
// can see that the console answers in its normal mode again. With --own-winch it catches
// SIGWINCH itself before the widget and afterwards says whether its handler is in place again.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/user_input.h"
#include "platform/term/terminal.h"
#include "platform/term/widgets.h"

namespace {

int usage() {
  std::fputs(
      "usage: widget_demo [--then-line] [--own-winch]\n"
      "         select ROWS LABEL ITEM... | text LABEL | confirm LABEL\n",
      stderr);
  return 2;
}

extern "C" void ownWinch(int /*sig*/) {}

bool winchIsOurs() {
  struct sigaction now {};
  return ::sigaction(SIGWINCH, nullptr, &now) == 0 && now.sa_handler == ownWinch;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool then_line = !args.empty() && args.front() == "--then-line";
  if (then_line) args.erase(args.begin());
  bool own_winch = !args.empty() && args.front() == "--own-winch";
  if (own_winch) {
    args.erase(args.begin());
    struct sigaction sa {};
    sa.sa_handler = ownWinch;
    ::sigaction(SIGWINCH, &sa, nullptr);
  }
  if (args.size() < 2) return usage();
  const std::string& kind = args[0];
  const std::string& label = kind == "select" ? (args.size() > 2 ? args[2] : "") : args[1];

  if (kind == "select") {
    if (args.size() < 3) return usage();
    std::vector<std::string> items(args.begin() + 3, args.end());
    auto choice = term::Select(term::Console(), label, items, std::strtoul(args[1].c_str(), nullptr, 10));
    if (choice) {
      fmt::print("chosen: [{}] at {}\n", choice->item, choice->index);
    } else {
      fmt::print("error: {}\n", choice.error());
    }
  } else if (kind == "text" && args.size() == 2) {
    auto text = term::PromptText(term::Console(), label, [](std::string_view s) -> platform::Status {
      if (s.empty() || s.front() == ' ')
        return platform::Fail(platform::Errorf("must not be empty or start with a blank"));
      return {};
    });
    if (text) {
      fmt::print("accepted: [{}]\n", *text);
    } else {
      fmt::print("error: {}\n", text.error());
    }
  } else if (kind == "confirm" && args.size() == 2) {
    auto confirmation = term::Confirm(term::Console(), label);
    fmt::print("answer: [{}] error: {}\n", confirmation.answer,
               confirmation.error ? fmt::format("[{}]", *confirmation.error) : std::string("none"));
  } else {
    return usage();
  }

  if (own_winch) fmt::print("SIGWINCH handler: {}\n", winchIsOurs() ? "given back" : "not ours");
  if (then_line) fmt::print("got: [{}]\n", internal::UserCommandInput("line: ", "<none>"));
  return 0;
}
