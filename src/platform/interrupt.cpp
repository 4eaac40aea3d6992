#include "platform/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>

#include "platform/signals.h"

namespace platform {

namespace {

// Touched by the signal handler; written by the main thread only.
volatile sig_atomic_t g_pending = 0;  // guards with cleanup pending
volatile sig_atomic_t g_signal = 0;   // the signal recorded, 0 for none
int g_wake[2] = {-1, -1};
struct sigaction g_previous[std::size(kEndingSignals)];
volatile sig_atomic_t g_installed[std::size(kEndingSignals)];
int g_guards = 0;

void restore(size_t i) {
  if (g_installed[i] == 0) return;
  ::sigaction(kEndingSignals[i], &g_previous[i], nullptr);
  g_installed[i] = 0;
}

extern "C" void onInterrupt(int sig) {
  int saved_errno = errno;
  if (g_pending > 0) {
    // The first signal decides how the process ends.
    if (g_signal == 0) g_signal = sig;
    // A full pipe already wakes the reader.
    if (::write(g_wake[1], "!", 1) < 0) {
    }
  } else {
    // Nothing to undo: the signal ends the process as it would have without us.
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      if (kEndingSignals[i] == sig) restore(i);
    }
    ::raise(sig);  // delivered once this handler returns
  }
  errno = saved_errno;
}

}  // namespace

InterruptGuard::InterruptGuard() {
  if (g_guards++ > 0) return;
  if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_wake[0] = g_wake[1] = -1;
    return;
  }
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
    g_installed[i] = CatchEndingSignal(kEndingSignals[i], onInterrupt, g_previous[i]) ? 1 : 0;
  }
}

InterruptGuard::~InterruptGuard() {
  SetCleanupPending(false);
  if (--g_guards > 0) return;
  for (size_t i = 0; i < std::size(kEndingSignals); ++i) restore(i);
  for (int& fd : g_wake) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Recorded just as the last cleanup finished: it still ends the process.
  if (g_signal != 0) Reraise();
}

void InterruptGuard::SetCleanupPending(bool pending) {
  if (pending == pending_) return;
  pending_ = pending;
  g_pending = g_pending + (pending ? 1 : -1);
}

void InterruptGuard::AfterFork() {
  g_pending = 0;
  g_signal = 0;
  for (int& fd : g_wake) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) g_wake[0] = g_wake[1] = -1;
}

bool InterruptGuard::Interrupted() { return g_signal != 0; }

int InterruptGuard::Signal() { return g_signal; }

int InterruptGuard::WakeFd() { return g_wake[0]; }

void InterruptGuard::Reraise() {
  const int sig = g_signal != 0 ? g_signal : SIGINT;
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);  // only should the signal somehow not end the process
}

}  // namespace platform
