#include "platform/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

namespace {

// Touched by the signal handler; written by the main thread only.
volatile sig_atomic_t g_pending = 0;  // guards with cleanup pending
volatile sig_atomic_t g_interrupted = 0;
int g_wake[2] = {-1, -1};
struct sigaction g_previous;
bool g_installed = false;
int g_guards = 0;

extern "C" void onInterrupt(int sig) {
  int saved_errno = errno;
  if (g_pending > 0) {
    g_interrupted = 1;
    // A full pipe already wakes the reader.
    if (::write(g_wake[1], "!", 1) < 0) {
    }
  } else {
    // Nothing to undo: the signal ends the process as it would have without us.
    ::sigaction(sig, &g_previous, nullptr);
    g_installed = false;
    ::raise(sig);  // delivered once this handler returns
  }
  errno = saved_errno;
}

}  // namespace

InterruptGuard::InterruptGuard() {
  if (g_guards++ > 0) return;
  struct sigaction previous {};
  if (::sigaction(SIGINT, nullptr, &previous) != 0) return;
  // A process that ignores Ctrl-C is not ended by it, so there is nothing to intercept.
  if (previous.sa_handler == SIG_IGN) return;
  if (::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    g_wake[0] = g_wake[1] = -1;
    return;
  }
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  g_previous = previous;
  g_installed = ::sigaction(SIGINT, &sa, nullptr) == 0;
}

InterruptGuard::~InterruptGuard() {
  SetCleanupPending(false);
  if (--g_guards > 0) return;
  if (g_installed) {
    ::sigaction(SIGINT, &g_previous, nullptr);
    g_installed = false;
  }
  for (int& fd : g_wake) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // Recorded just as the last cleanup finished: it still ends the process.
  if (g_interrupted != 0) Reraise();
}

void InterruptGuard::SetCleanupPending(bool pending) {
  if (pending == pending_) return;
  pending_ = pending;
  g_pending = g_pending + (pending ? 1 : -1);
}

bool InterruptGuard::Interrupted() { return g_interrupted != 0; }

int InterruptGuard::WakeFd() { return g_wake[0]; }

void InterruptGuard::Reraise() {
  ::signal(SIGINT, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(SIGINT);
  std::_Exit(130);  // only should SIGINT somehow not end the process
}

}  // namespace platform
