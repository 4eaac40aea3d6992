// Running an external program directly (no shell), found on the search path.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {

// The absolute path of `name` on $PATH. Entries that are not absolute (".", an empty entry,
// "bin") are never used: when only such an entry holds the program, that is an error.
Result<std::string> LookPath(const std::string& name);

struct RunOutput {
  std::string output;  // standard output and standard error together, in arrival order
  Error error;         // meaningful only when failed
  bool failed = false;
  int signal = 0;      // the signal that ended the program (SIGINT: Ctrl-C at the terminal)
};

// Runs the program with the given arguments, standard input from /dev/null, and waits for it.
// A non-zero exit gives the error "exit status N", an end by a signal "signal: <name>"; a failure
// to start gives its own error. While an InterruptGuard has cleanup pending, a signal it records
// is passed on to the program, which then ends as it does on that signal.
RunOutput RunCombined(const std::string& name, const std::vector<std::string>& args);

// Runs the program on our own standard input, output and error (an editor at the terminal) and
// waits for it; fails as RunCombined does.
Status RunAttached(const std::string& name, const std::vector<std::string>& args);

// "signal: <what the signal is called>" ("signal: Interrupt"), the error of a run a signal ended.
Error SignalError(int sig);

// True while a process with this id exists, as any user's: kill(pid, 0) finds it.
bool ProcessExists(pid_t pid);

}  // namespace platform
