/*
 * Exercises RunTasks from outside: lines of tasks running together come out whole under their
 * labels; each end is told as done, failed or signalled; no more tasks than the job limit run at
 * once; and a SIGTERM reaches the running children, keeps the rest from starting, then ends the
 * process.
 */
#include "platform/fanout.h"

#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/interrupt.h"
#include "support/catalogue_fixtures.h"
#include "support/harness.h"

using namespace testing_support;
using testing::UnorderedElementsAreArray;

namespace {

using How = platform::TaskEnd::How;

// Prints in small pieces with pauses, so that lines of tasks running together would mix were
// they not passed on whole.
void printSlowly(std::string_view text) {
  for (char c : text) {
    std::fputc(c, stdout);
    std::fflush(stdout);
    // Pausing at each space gives other children time to write between the pieces of one line,
    // each character being flushed alone.
    if (c == ' ') std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST(RunTasks, KeepsEachLineWholeUnderItsLabelAndTellsHowEachEnded) {
  std::vector<platform::Task> tasks;
  for (int t = 0; t < 3; ++t) {
    tasks.push_back({fmt::format("web{}", t), [t] {
                       for (int i = 0; i < 5; ++i) printSlowly(fmt::format("line {} of task {}\n", i, t));
                       return platform::TaskResult{.done = true};
                     }});
  }
  tasks.push_back({"fails", [] {
                     // Written to standard error, so it is expected in the captured stderr under
                     // the label rather than in stdout.
                     std::fprintf(stderr, "Failed to connect: refused\n");
                     // The leading line feed makes an empty line, which is left out; the rest has
                     // no line feed and gets one added when the stream ends.
                     std::printf("\nno line feed at the end");
                     return platform::TaskResult{.done = false, .reason = "Failed to connect: refused"};
                   }});
  tasks.push_back({"crashes", [] {
                     std::printf("about to crash\n");
                     std::fflush(stdout);
                     // abort kills the child with SIGABRT before it says any reason, so the end is
                     // kSignalled; the line flushed just before still comes out.
                     std::abort();
                     return platform::TaskResult{};
                   }});
  StdoutCapture out;
  testing::internal::CaptureStderr();
  // Three jobs for five tasks, so the last two start only as earlier ones end.
  std::vector<platform::TaskEnd> ends = platform::RunTasks(tasks, 3);
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string printed = out.Finish();

  ASSERT_EQ(ends.size(), 5u);
  for (int t = 0; t < 3; ++t) EXPECT_EQ(ends[t].how, How::kDone);
  EXPECT_EQ(ends[3].how, How::kFailed);
  EXPECT_EQ(ends[3].reason, "Failed to connect: refused");
  EXPECT_EQ(ends[4].how, How::kSignalled);
  EXPECT_EQ(ends[4].signal, SIGABRT);

  std::vector<std::string> want;
  for (int t = 0; t < 3; ++t) {
    for (int i = 0; i < 5; ++i) want.push_back(fmt::format("[web{}] line {} of task {}", t, i, t));
  }
  want.push_back("[fails] no line feed at the end");
  want.push_back("[crashes] about to crash");
  // Unordered, since lines of different children interleave; only each line's wholeness and label
  // are checked.
  EXPECT_THAT(SplitLines(printed), UnorderedElementsAreArray(want));
  EXPECT_EQ(err, "[fails] Failed to connect: refused\n");
}

TEST(RunTasks, RunsAtMostJobsAtOnce) {
  TempDir dir;
  const std::string counter = dir / "running";
  // Each task counts itself in while it runs and notes the most it saw.
  auto task = [&counter] {
    auto change = [&counter](int by) {
      int fd = ::open(counter.c_str(), O_RDWR | O_CREAT, 0644);
      ::flock(fd, LOCK_EX);
      char buf[32] = {};
      ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
      int now = 0, most = 0;
      if (n > 0) std::sscanf(buf, "%d %d", &now, &most);
      now += by;
      most = std::max(most, now);
      // For example, reading "1 1" with by = 1 writes "2 2"; a later by = -1 then writes "1 2".
      const std::string text = fmt::format("{} {}\n", now, most);
      ::ftruncate(fd, 0);
      ::pwrite(fd, text.data(), text.size(), 0);
      ::close(fd);
    };
    change(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    change(-1);
    return platform::TaskResult{.done = true};
  };
  std::vector<platform::Task> tasks(7, platform::Task{"t", task});
  StdoutCapture out;
  auto ends = platform::RunTasks(tasks, 2);
  out.Finish();
  for (const auto& e : ends) EXPECT_EQ(e.how, How::kDone);
  // All seven have left again (0), and the most ever counted at once was two.
  EXPECT_EQ(ReadFileOr(counter), "0 2\n");
}

// A signal is passed on to the tasks under way, which end as it ends them; the rest never start,
// and the run ends as the signal would have once every task under way has ended.
TEST(RunTasksDeathTest, ASignalReachesTheRunningTasksAndStopsTheRest) {
  TempDir dir;
  auto started = [&dir](int t) { return platform::Stat(dir / fmt::format("started{}", t)).has_value(); };
  auto scenario = [&] {
        std::vector<platform::Task> tasks;
        for (int t = 0; t < 4; ++t) {
          tasks.push_back({fmt::format("t{}", t), [t, &dir] {
                             WriteFile(dir / fmt::format("started{}", t), "");
                             ::pause();
                             return platform::TaskResult{.done = true};
                           }});
        }
        // Allocation-free, since the tasks fork while it runs.
        const std::string first = dir / "started0", second = dir / "started1";
        // Sends SIGTERM to the test process only once the first two tasks have marked themselves
        // started.
        std::thread sender([&] {
          while (::access(first.c_str(), F_OK) != 0 || ::access(second.c_str(), F_OK) != 0) ::usleep(5000);
          ::kill(::getpid(), SIGTERM);
        });
        platform::InterruptGuard guard;
        // With cleanup pending, the handler records the signal instead of ending the process, so
        // RunTasks sees it and passes it on.
        guard.SetCleanupPending(true);
        // Only t0 and t1 can be running when the signal comes, as jobs is 2 and each pauses until
        // signalled.
        std::vector<platform::TaskEnd> ends = platform::RunTasks(tasks, 2);
        sender.join();
        std::string summary;
        for (const platform::TaskEnd& e : ends) {
          summary += e.how == How::kSignalled    ? fmt::format("signalled/{} ", e.signal)
                     : e.how == How::kNotStarted ? "not-started "
                                                 : "other ";
        }
        std::fprintf(stderr, "%s\n", summary.c_str());
        // The guard's end ends the process as SIGTERM would have.
  };
  EXPECT_EXIT(scenario(), testing::KilledBySignal(SIGTERM), "signalled/15 signalled/15 not-started not-started");
  EXPECT_FALSE(started(2));
  EXPECT_FALSE(started(3));
}

}  // namespace
