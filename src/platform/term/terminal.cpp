#include "platform/term/terminal.h"

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <optional>

#include <fmt/format.h>

#include "platform/input.h"
#include "platform/signals.h"

namespace term {

namespace {

constexpr char kHideCursor[] = "\x1b[?25l";
constexpr char kShowCursor[] = "\x1b[?25h";
// How long the rest of a key sequence may take to follow its first byte.
constexpr int kSequenceWaitMs = 50;
// The signals that would otherwise end the process with the terminal left raw.
using platform::kEndingSignals;

// Shared with the signal handler; the flags are set only once the state they guard is complete.
struct termios g_saved;
volatile sig_atomic_t g_restore_termios = 0;
volatile sig_atomic_t g_show_cursor = 0;
struct sigaction g_previous[std::size(kEndingSignals)];
bool g_installed[std::size(kEndingSignals)];

extern "C" void undoAndReraise(int sig) {
  int saved_errno = errno;
  if (g_show_cursor != 0 && ::write(STDOUT_FILENO, kShowCursor, sizeof kShowCursor - 1) < 0) {
    // Nothing more can be done about the cursor from here.
  }
  if (g_restore_termios != 0) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
  g_show_cursor = 0;
  g_restore_termios = 0;
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (kEndingSignals[i] == sig && g_installed[i]) {
      ::sigaction(sig, &g_previous[i], nullptr);
      g_installed[i] = false;
    }
  }
  errno = saved_errno;
  // Blocked until this handler returns, then delivered with the previous disposition.
  ::raise(sig);
}

void installHandlers() {
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (platform::CatchEndingSignal(kEndingSignals[i], undoAndReraise, g_previous[i])) g_installed[i] = true;
  }
}

void removeHandlers() {
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (!g_installed[i]) continue;
    ::sigaction(kEndingSignals[i], &g_previous[i], nullptr);
    g_installed[i] = false;
  }
}

volatile sig_atomic_t g_resized = 0;

extern "C" void noteResize(int /*sig*/) { g_resized = 1; }

// Catches one signal until destroyed, then puts the previous disposition back.
class ScopedHandler {
 public:
  ScopedHandler(int sig, void (*handler)(int)) : sig_(sig) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    // Writes to a slow terminal go on after the signal instead of failing half-way; the wait for
    // a key is a ppoll, which returns on the signal all the same.
    sa.sa_flags = SA_RESTART;
    installed_ = ::sigaction(sig, &sa, &previous_) == 0;
  }
  ScopedHandler(const ScopedHandler&) = delete;
  ScopedHandler& operator=(const ScopedHandler&) = delete;
  ~ScopedHandler() {
    if (installed_) ::sigaction(sig_, &previous_, nullptr);
  }

 private:
  int sig_;
  struct sigaction previous_ {};
  bool installed_ = false;
};

platform::Error rawModeError(int err) {
  return platform::Error(fmt::format("failed to set the terminal to raw mode: {}", platform::SysReason(err)),
                         err);
}

class StdConsole final : public Terminal {
 public:
  platform::Status EnterRaw() override {
    if (::isatty(STDIN_FILENO) == 1) {
      struct termios saved {};
      if (::tcgetattr(STDIN_FILENO, &saved) != 0) return platform::Fail(rawModeError(errno));
      struct termios raw = saved;
      raw.c_iflag &= ~static_cast<tcflag_t>(ICRNL | IXON);
      raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
      raw.c_cc[VMIN] = 1;
      raw.c_cc[VTIME] = 0;
      g_saved = saved;
      std::atomic_signal_fence(std::memory_order_seq_cst);
      g_restore_termios = 1;
      installHandlers();
      // TCSANOW rather than TCSAFLUSH: keys typed ahead of the widget belong to it.
      if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
        int err = errno;
        removeHandlers();
        g_restore_termios = 0;
        return platform::Fail(rawModeError(err));
      }
      g_resized = 0;
      resize_handler_.emplace(SIGWINCH, noteResize);
    } else {
      installHandlers();
    }
    if (OutputIsTerminal()) {
      g_show_cursor = 1;
      Write(kHideCursor);
    }
    return {};
  }

  void LeaveRaw() override {
    resize_handler_.reset();
    if (g_show_cursor != 0) Write(kShowCursor);
    g_show_cursor = 0;
    if (g_restore_termios != 0) {
      ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
      g_restore_termios = 0;
    }
    removeHandlers();
  }

  int ReadByte() override { return platform::Input::Stdin().ReadByte(); }

  int PeekBuffered() override { return platform::Input::Stdin().PeekBuffered(); }
  bool ByteReady() override {
    if (platform::Input::Stdin().HasBuffered()) return true;
    std::fflush(stdout);
    struct pollfd p {
      STDIN_FILENO, POLLIN, 0
    };
    int r;
    do {
      r = ::poll(&p, 1, kSequenceWaitMs);
    } while (r < 0 && errno == EINTR);
    // Readable, hung up or failed: in every case ReadByte returns at once.
    return r > 0;
  }

  void Write(std::string_view s) override {
    fmt::print("{}", s);
    std::fflush(stdout);
  }

  bool OutputIsTerminal() override { return ::isatty(STDOUT_FILENO) == 1; }

  std::optional<Size> WindowSize() override {
    // Piped input keeps the drawing that counts lines.
    if (!resize_handler_) return std::nullopt;
    struct winsize ws {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return std::nullopt;
    return Size{ws.ws_col, ws.ws_row};
  }

  Wake WaitForInput() override {
    if (!resize_handler_) return Wake::kInput;
    sigset_t winch, saved;
    sigemptyset(&winch);
    sigaddset(&winch, SIGWINCH);
    // Held back outside ppoll, so that a resize after the check below still ends the wait.
    ::sigprocmask(SIG_BLOCK, &winch, &saved);
    if (g_resized == 0 && !platform::Input::Stdin().HasBuffered()) {
      std::fflush(stdout);
      sigset_t during = saved;
      sigdelset(&during, SIGWINCH);
      struct pollfd p {
        STDIN_FILENO, POLLIN, 0
      };
      // Readable, hung up or failed: ReadByte then returns at once.
      while (::ppoll(&p, 1, nullptr, &during) < 0 && errno == EINTR && g_resized == 0) {
      }
    }
    Wake wake = g_resized != 0 ? Wake::kResize : Wake::kInput;
    g_resized = 0;
    ::sigprocmask(SIG_SETMASK, &saved, nullptr);
    return wake;
  }

 private:
  // Present while raw on a terminal: the window size matters only then.
  std::optional<ScopedHandler> resize_handler_;
};

}  // namespace

Terminal& Console() {
  static StdConsole console;
  return console;
}

}  // namespace term
