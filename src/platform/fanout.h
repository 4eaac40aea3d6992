// The same work for several peers at once, each in a child process of its own, so that one
// peer's failure, hang or crash cannot touch another's, with their output kept apart line by line.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// What a task's work gives back from its child process.
struct TaskResult {
  bool done = false;
  std::string reason;  // why not, in one line
};

struct Task {
  std::string label;  // put before each line the task prints, as "[label] "
  std::function<TaskResult()> run;
};

struct TaskEnd {
  enum class How {
    kDone,
    kFailed,       // the work said why, or the child ended without saying
    kSignalled,    // the child ended on a signal; `reason` is what it said before
    kNotStarted,   // a signal came before its turn
  } how = How::kNotStarted;
  std::string reason;
  int signal = 0;  // kSignalled
};

// Runs each task's work in a forked child, at most `jobs` at a time, in order. A child's standard
// input is /dev/null; each whole line it prints on standard output or error comes out on ours,
// after its label, in one write (empty lines are left out). The first SIGINT, SIGTERM or SIGHUP that comes is passed on to
// the running children and no further task starts; the caller, which holds an InterruptGuard
// with cleanup pending, then ends as the signal would have. One entry per task, in task order.
std::vector<TaskEnd> RunTasks(std::vector<Task> tasks, size_t jobs);

}  // namespace platform
