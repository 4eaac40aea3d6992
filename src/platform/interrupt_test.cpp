#include "platform/interrupt.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

namespace platform {
namespace {

// Runs `body` in a child process and gives its wait status.
int inChild(const std::function<void()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    std::_Exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

TEST(InterruptGuard, SignalsWaitOnlyForPendingCleanup) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(sig));
    // Nothing pending: the signal ends the process at once, as without a guard.
    int status = inChild([sig] {
      InterruptGuard guard;
      ::raise(sig);
      std::_Exit(3);
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;

    // Pending: the process goes on, told and woken, until it ends itself by that signal; a
    // second, other signal meanwhile does not change which.
    status = inChild([sig] {
      InterruptGuard guard;
      guard.SetCleanupPending(true);
      ::raise(sig);
      ::raise(sig == SIGTERM ? SIGHUP : SIGTERM);
      if (!InterruptGuard::Interrupted() || InterruptGuard::Signal() != sig ||
          !readable(InterruptGuard::WakeFd())) {
        std::_Exit(4);
      }
      InterruptGuard::Reraise();
    });
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
  }
  // Overlapping guards: Ctrl-C recorded for one is delivered once the last has gone.
  int status = inChild([] {
    auto outer = std::make_unique<InterruptGuard>();
    {
      InterruptGuard inner;
      inner.SetCleanupPending(true);
      ::raise(SIGINT);
    }
    if (!InterruptGuard::Interrupted()) std::_Exit(5);
    outer.reset();
    std::_Exit(6);
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;

  // A process that ignores Ctrl-C keeps ignoring it.
  status = inChild([] {
    ::signal(SIGINT, SIG_IGN);
    InterruptGuard guard;
    guard.SetCleanupPending(true);
    ::raise(SIGINT);
    std::_Exit(InterruptGuard::Interrupted() ? 7 : 0);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace platform
