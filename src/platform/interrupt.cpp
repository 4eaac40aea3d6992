#include "platform/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

namespace {

// The signals that ask a run to stop: Ctrl-C, a polite kill, a closed terminal.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kCount = sizeof kSignals / sizeof kSignals[0];

// Touched by the signal handler; written by the main thread only.
volatile sig_atomic_t g_pending = 0;  // guards with cleanup pending
volatile sig_atomic_t g_interrupted = 0;
volatile sig_atomic_t g_signal = SIGINT;  // the first one that came while cleanup was pending
int g_wake[2] = {-1, -1};
struct sigaction g_previous[kCount];
bool g_installed[kCount] = {};
int g_guards = 0;

int indexOf(int sig) {
  for (int i = 0; i < kCount; ++i) {
    if (kSignals[i] == sig) return i;
  }
  return 0;
}

extern "C" void onInterrupt(int sig) {
  int saved_errno = errno;
  if (g_pending > 0) {
    if (g_interrupted == 0) g_signal = sig;
    g_interrupted = 1;
    // A full pipe already wakes the reader.
    if (::write(g_wake[1], "!", 1) < 0) {
    }
  } else {
    // Nothing to undo: the signal ends the process as it would have without us.
    const int i = indexOf(sig);
    ::sigaction(sig, &g_previous[i], nullptr);
    g_installed[i] = false;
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
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  // One signal at a time: the handler's own bookkeeping is not re-entered.
  for (int sig : kSignals) sigaddset(&sa.sa_mask, sig);
  for (int i = 0; i < kCount; ++i) {
    struct sigaction previous {};
    if (::sigaction(kSignals[i], nullptr, &previous) != 0) continue;
    // A process that ignores the signal is not ended by it, so there is nothing to intercept.
    if (previous.sa_handler == SIG_IGN) continue;
    g_previous[i] = previous;
    g_installed[i] = ::sigaction(kSignals[i], &sa, nullptr) == 0;
  }
}

InterruptGuard::~InterruptGuard() {
  SetCleanupPending(false);
  if (--g_guards > 0) return;
  for (int i = 0; i < kCount; ++i) {
    if (g_installed[i]) ::sigaction(kSignals[i], &g_previous[i], nullptr);
    g_installed[i] = false;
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
  const int sig = g_signal;
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  std::_Exit(128 + sig);  // only should the signal somehow not end the process
}

}  // namespace platform
