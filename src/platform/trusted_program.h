// A program that is part of this installation (keyferry's helper), checked before anything in it
// runs and then run as a child with the caller's standard streams.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {

// The directory of the running program's file, symbolic links resolved
// ("readlink /proc/self/exe: <reason>").
Result<std::string> ProgramDir();

// How the program ended.
struct ProgramEnd {
  bool signaled = false;
  int code = 0;  // its exit status, or the signal that ended it
};

// Runs the program at `path` with `args` (argv[1] on) and waits for it. Refuses, before anything in
// it runs, a program that is missing, not a regular file (a FIFO, a link), not executable, not a
// complete ELF executable of this machine (empty, cut short, garbage), or whose file or directory
// belongs to another user than root or the one running, or may be written by group or others:
// "<path> does not exist", "<path> is damaged: ...", "\"<dir>\" may be written by other users (mode
// 0777)", and so on. While the program runs, SIGINT, SIGTERM and SIGHUP sent to this process alone
// are passed on to it; those the terminal sends reach it by themselves. Should this process be
// killed (SIGKILL), the program is killed with it.
Result<ProgramEnd> RunTrustedProgram(const std::string& path, const std::vector<std::string>& args);

// "SIGSEGV (segmentation fault)" for a signal number.
std::string SignalName(int sig);

}  // namespace platform
