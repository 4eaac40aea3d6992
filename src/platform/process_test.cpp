#include "platform/process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/interrupt.h"
#include "platform/os.h"
#include "support/harness.h"

namespace platform {
namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

// PATH and the working directory of one test.
struct PathScope {
  PathScope(const std::string& path, const std::string& cwd) : path_env("PATH", path), dir(cwd) {}
  testing_support::ScopedEnv path_env;
  testing_support::ScopedCwd dir;
};

// Standard input of this process holding a line, until the end of the scope.
class StdinWithALine {
 public:
  StdinWithALine() : saved_(::dup(0)) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], "typed ahead\n", 12), 12);
    ::close(fds[1]);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
  }
  ~StdinWithALine() { ::dup2(saved_.get(), 0); }

 private:
  Fd saved_;
};

TEST(Process, CapturesBothStreamsInArrivalOrderAndExitStatus) {
  TempDir dir;
  WriteFile(dir / "tool", "#!/bin/sh\necho one\necho two >&2\necho three\nread x && echo got-input\nexit 3\n", 0755);
  PathScope scope(dir.path() + ":/usr/bin:/bin", dir.path());
  StdinWithALine typed;  // the program's standard input is /dev/null whatever ours holds
  RunOutput r = RunCombined("tool", {});
  EXPECT_EQ(r.output, "one\ntwo\nthree\n");
  ASSERT_TRUE(r.failed);
  EXPECT_EQ(r.error.message(), "exit status 3");
}

TEST(Process, PassesArgumentsWithoutAShell) {
  TempDir dir;
  WriteFile(dir / "tool", "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done\n", 0755);
  PathScope scope(dir.path() + ":/usr/bin:/bin", "/");
  RunOutput r = RunCombined("tool", {"a b", "$HOME", "x;y", ""});
  EXPECT_FALSE(r.failed) << r.error.message();
  EXPECT_EQ(r.output, "[a b][$HOME][x;y][]");

  // The program would see the argument end at the NUL byte: it is not started at all.
  WriteFile(dir / "ran", "");
  WriteFile(dir / "tool", "#!/bin/sh\necho ran > \"" + dir / "ran" + "\"\n", 0755);
  r = RunCombined("tool", {"a", std::string("b\0c", 3)});
  ASSERT_TRUE(r.failed);
  EXPECT_EQ(r.error.message(), "cannot run \"tool\": argument 2 holds a NUL byte");
  EXPECT_EQ(testing_support::ReadFileOr(dir / "ran"), "");
}

TEST(Process, RefusesMatchesThroughRelativeSearchPathEntries) {
  TempDir dir;
  WriteFile(dir / "tool", "#!/bin/sh\necho ran\n", 0755);
  for (const std::string path : {".", "", ":/usr/bin", "/usr/bin:.", "./:/usr/bin"}) {
    SCOPED_TRACE("PATH=" + path);
    PathScope scope(path, dir.path());
    RunOutput r = RunCombined("tool", {});
    ASSERT_TRUE(r.failed);
    EXPECT_NE(r.error.message().find("relative"), std::string::npos) << r.error.message();
    EXPECT_EQ(r.output, "");
  }
}

TEST(Process, AbsoluteEntryWinsOverRelativeOne) {
  TempDir dir;
  WriteFile(dir / "rel/tool", "#!/bin/sh\necho relative\n", 0755);
  WriteFile(dir / "abs/tool", "#!/bin/sh\necho absolute\n", 0755);
  PathScope scope("rel:" + dir.path() + "/abs", dir.path());
  RunOutput r = RunCombined("tool", {});
  EXPECT_FALSE(r.failed) << r.error.message();
  EXPECT_EQ(r.output, "absolute\n");
}

TEST(Process, MissingProgramIsAnError) {
  TempDir dir;
  PathScope scope(dir.path(), "/");
  RunOutput r = RunCombined("no-such-tool", {});
  ASSERT_TRUE(r.failed);
  EXPECT_NE(r.error.message().find("not found"), std::string::npos) << r.error.message();
}

// SIGTERM or SIGHUP sent to this process alone, while cleanup is pending, reaches the child too:
// the run ends with the child's end by that signal, and the process then ends by it itself.
TEST(Process, ASignalTheGuardRecordsStopsTheChild) {
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(sig));
    pid_t pid = ::fork();
    if (pid == 0) {
      {
        InterruptGuard guard;
        guard.SetCleanupPending(true);
        // The child signals its parent, then waits far longer than any test runs.
        RunOutput r =
            RunCombined("/bin/sh", {"-c", "kill -" + std::to_string(sig) + " $PPID; exec sleep 600"});
        const std::string want = std::string("signal: ") + ::strsignal(sig);
        if (!r.failed || r.error.message() != want) std::_Exit(3);
      }
      std::_Exit(4);  // the guard's end should have ended the process first
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
  }
}

}  // namespace
}  // namespace platform
