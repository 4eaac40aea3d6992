// Drives a program on a pseudo-terminal, the way a user at a console would: keys go in,
// everything the program draws comes out, and the terminal's settings can be inspected,
// also after the program has gone (the driver keeps the terminal open).
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace testing_support {

struct PtyOptions {
  std::vector<std::string> args;           // without the program path
  std::string program = KEYFERRY_BINARY;   // the binary under test by default
  std::map<std::string, std::string> env;  // set on top of the test's environment
  std::vector<std::string> unset_env;      // removed from the environment
  std::string cwd;                         // empty: inherit
  unsigned short rows = 24;
  unsigned short cols = 80;
  int timeout_seconds = 30;  // for WaitFor and Finish
};

struct PtyExit {
  int status = -1;  // exit status, or -1 when ended by a signal or not ended in time
  int signal = 0;
  bool timed_out = false;
};

class PtyProcess {
 public:
  // Starts the program as the session leader of a new pseudo-terminal, which is its standard
  // input, output and error. Throws std::runtime_error when that cannot be done.
  explicit PtyProcess(const PtyOptions& options);
  // Kills the program if it still runs and reaps it.
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Types bytes at the terminal (keys: "\r" for Enter, "\x1b[B" for the down arrow, ...).
  void Send(std::string_view bytes);
  // Waits until `text` appears in the output after the end of the previous match, and fails
  // with the output so far when it does not within the timeout or the program ends first.
  ::testing::AssertionResult WaitFor(std::string_view text);
  // Reads until the program has exited and its output is drained; fails the timeout by killing it.
  PtyExit Finish();
  // Sends a signal to the program.
  void Kill(int sig);
  // Sets the terminal's window size, which sends SIGWINCH to the program.
  void Resize(unsigned short cols, unsigned short rows);
  // Waits until the program has written something since the last Settle and then sits waiting
  // for input (blocked reading its terminal, or polling it without a time-out), and takes in
  // all it wrote. Fails when the program ends first or the timeout passes.
  ::testing::AssertionResult Settle();

  // Everything the program has written so far (with the terminal's echo of typed input).
  const std::string& Output() const { return output_; }
  // The terminal's settings as they were before the program started.
  const struct termios& InitialTermios() const { return initial_; }
  // The terminal's settings now; after Finish, as the program left them.
  struct termios CurrentTermios() const;

 private:
  // Reads what is available within `wait_ms`; false when the terminal has no writer left.
  bool pump(int wait_ms);
  bool reapIfExited();
  void drainAfterExit(int wait_ms);
  // Reads what the terminal holds without waiting, output still on its way to it included.
  void drainNow();
  bool waitingForInput() const;

  PtyOptions options_;
  int master_ = -1;
  int slave_ = -1;  // kept open so the settings outlive the program
  pid_t pid_ = -1;
  bool reaped_ = false;
  PtyExit exit_;
  struct termios initial_ {};
  struct termios final_ {};
  std::string output_;
  size_t matched_ = 0;
  size_t settled_ = 0;
};

}  // namespace testing_support
