#include "platform/trusted_program.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/os.h"

namespace platform {
namespace {

// The first child of `pid`, 0 while it has none.
pid_t firstChild(pid_t pid) {
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  pid_t child = 0;
  children >> child;
  return child;
}

// A process that runs a program and is then killed outright (SIGKILL, which it cannot pass on)
// leaves no program behind that goes on alone.
TEST(TrustedProgram, DiesWithTheProcessThatRanIt) {
  const pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    auto end = RunTrustedProgram("/usr/bin/sleep", {"60"});
    ::_exit(end ? 0 : 1);
  }
  pid_t program = 0;
  for (int i = 0; i < 400 && program == 0; ++i) {
    program = firstChild(runner);
    if (program == 0) ::usleep(25000);
  }
  ASSERT_GT(program, 0) << "the program never started";
  Fd watched(static_cast<int>(::syscall(SYS_pidfd_open, program, 0)));
  ASSERT_TRUE(watched.valid()) << "pidfd_open: " << std::strerror(errno);

  ::kill(runner, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(runner, &status, 0), runner);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // The program's end, long before its 60 s are up; a program still running is ended here.
  struct pollfd p {
    watched.get(), POLLIN, 0
  };
  const bool ended = ::poll(&p, 1, 20000) == 1;
  EXPECT_TRUE(ended) << "the program outlived the process that ran it";
  if (!ended) ::kill(program, SIGKILL);
}

}  // namespace
}  // namespace platform
