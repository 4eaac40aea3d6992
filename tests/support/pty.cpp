#include "support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/harness.h"

extern char** environ;

namespace testing_support {

namespace {

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Short enough to notice the program's exit promptly while waiting for output.
constexpr int kSliceMs = 100;

std::string shown(const std::string& s) { return ::testing::PrintToString(s); }

}  // namespace

PtyProcess::PtyProcess(const PtyOptions& options) : options_(options) {
  ExecVector argv = MakeArgv(options.program, options.args);
  ExecVector envp = MakeEnv(options.env, options.unset_env);

  struct winsize ws {};
  ws.ws_row = options.rows;
  ws.ws_col = options.cols;
  if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) {
    throw std::runtime_error(std::string("openpty failed: ") + std::strerror(errno));
  }
  // Neither end may leak into this or any other child: the program gets the slave as 0, 1 and 2 only.
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
  ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
  ::tcgetattr(slave_, &initial_);
  final_ = initial_;

  pid_ = ::fork();
  if (pid_ < 0) {
    int err = errno;
    ::close(master_);
    ::close(slave_);
    throw std::runtime_error(std::string("fork failed: ") + std::strerror(err));
  }
  if (pid_ == 0) {
    // The program starts with default dispositions, whatever the test process ignores.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::close(master_);
    if (::login_tty(slave_) != 0) _exit(126);
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) _exit(126);
    ::execve(argv.get()[0], argv.get(), envp.get());
    _exit(127);
  }
}

PtyProcess::~PtyProcess() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    int wstatus = 0;
    while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
  }
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

void PtyProcess::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(master_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "cannot write to the terminal: " << std::strerror(errno);
      return;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void PtyProcess::Kill(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

bool PtyProcess::pump(int wait_ms) {
  struct pollfd p {
    master_, POLLIN, 0
  };
  int r = ::poll(&p, 1, std::max(wait_ms, 0));
  if (r < 0) return errno == EINTR;
  if (r == 0) return true;
  char buf[4096];
  ssize_t n = ::read(master_, buf, sizeof buf);
  if (n > 0) {
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }
  if (n < 0 && errno == EINTR) return true;
  // EIO: every slave descriptor is closed and everything written has been read.
  return false;
}

bool PtyProcess::reapIfExited() {
  if (reaped_) return true;
  int wstatus = 0;
  pid_t r = ::waitpid(pid_, &wstatus, WNOHANG);
  if (r != pid_) return false;
  reaped_ = true;
  if (WIFEXITED(wstatus)) exit_.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) exit_.signal = WTERMSIG(wstatus);
  return true;
}

void PtyProcess::drainAfterExit(int wait_ms) {
  if (slave_ >= 0) {
    ::tcgetattr(slave_, &final_);
    // With the last slave descriptor gone, the master reports the end once the output is read.
    ::close(slave_);
    slave_ = -1;
  }
  long long deadline = nowMs() + wait_ms;
  while (pump(static_cast<int>(std::max(deadline - nowMs(), 0LL)))) {
    if (nowMs() >= deadline) break;
  }
}

::testing::AssertionResult PtyProcess::WaitFor(std::string_view text) {
  long long deadline = nowMs() + options_.timeout_seconds * 1000LL;
  while (true) {
    size_t at = output_.find(text, matched_);
    if (at != std::string::npos) {
      matched_ = at + text.size();
      return ::testing::AssertionSuccess();
    }
    if (reaped_ && slave_ < 0) {
      return ::testing::AssertionFailure()
             << "the program ended without writing " << shown(std::string(text))
             << "; output after the last match: " << shown(output_.substr(matched_));
    }
    long long left = deadline - nowMs();
    if (left <= 0) {
      return ::testing::AssertionFailure()
             << shown(std::string(text)) << " did not appear within " << options_.timeout_seconds
             << " s; output after the last match: " << shown(output_.substr(matched_));
    }
    pump(static_cast<int>(std::min<long long>(left, kSliceMs)));
    if (reapIfExited()) drainAfterExit(static_cast<int>(std::max<long long>(deadline - nowMs(), 0)));
  }
}

PtyExit PtyProcess::Finish() {
  long long deadline = nowMs() + options_.timeout_seconds * 1000LL;
  while (!reapIfExited()) {
    long long left = deadline - nowMs();
    if (left <= 0) {
      ::kill(pid_, SIGKILL);
      int wstatus = 0;
      while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      exit_ = PtyExit{.status = -1, .signal = SIGKILL, .timed_out = true};
      break;
    }
    pump(static_cast<int>(std::min<long long>(left, kSliceMs)));
  }
  drainAfterExit(static_cast<int>(std::max<long long>(deadline - nowMs(), kSliceMs)));
  return exit_;
}

void PtyProcess::Resize(unsigned short cols, unsigned short rows) {
  struct winsize ws {};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(master_, TIOCSWINSZ, &ws) != 0) {
    ADD_FAILURE() << "cannot resize the terminal: " << std::strerror(errno);
  }
}

void PtyProcess::drainNow() {
  int flags = ::fcntl(master_, F_GETFL);
  ::fcntl(master_, F_SETFL, flags | O_NONBLOCK);
  char buf[4096];
  while (true) {
    // Unlike poll, a read first waits for output the kernel is still moving to this side.
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n > 0) {
      output_.append(buf, static_cast<size_t>(n));
    } else if (!(n < 0 && errno == EINTR)) {
      break;
    }
  }
  ::fcntl(master_, F_SETFL, flags);
}

bool PtyProcess::waitingForInput() const {
  // Keys typed but not read yet: the program is between a read and the next prompt, even when it
  // still sits in the read that is about to take them (the echo alone must not settle it).
  int pending = 0;
  if (slave_ >= 0 && ::ioctl(slave_, FIONREAD, &pending) == 0 && pending > 0) return false;
  // The program may have handed the terminal to a child (keyferry starts its helper and waits for
  // it): the one to look at is the last of the chain of children.
  std::string pid = std::to_string(pid_);
  for (int depth = 0; depth < 8; ++depth) {
    std::ifstream children("/proc/" + pid + "/task/" + pid + "/children");
    std::string child;
    if (!(children >> child)) break;
    pid = child;
  }
  // "number arg1 arg2 arg3 ..." while the program is blocked in a system call, "running" otherwise.
  std::ifstream in("/proc/" + pid + "/syscall");
  long nr = -1;
  std::string fd, arg2, arg3;
  if (!(in >> nr >> fd >> arg2 >> arg3)) return false;
  if (nr == SYS_read) return fd == "0x0";
  return nr == SYS_ppoll && arg3 == "0x0";
}

::testing::AssertionResult PtyProcess::Settle() {
  long long deadline = nowMs() + options_.timeout_seconds * 1000LL;
  while (true) {
    // The state before the output, so that all the program wrote before it blocked is read. The
    // state again after it: keys whose echo that read took in had not reached the program at the
    // first look. Then nothing more may have come.
    bool waiting = waitingForInput();
    drainNow();
    if (waiting && output_.size() > settled_ && waitingForInput()) {
      size_t seen = output_.size();
      drainNow();
      if (output_.size() == seen) {
        settled_ = seen;
        return ::testing::AssertionSuccess();
      }
      continue;
    }
    if (reapIfExited()) {
      return ::testing::AssertionFailure()
             << "the program ended; output after the last settle: " << shown(output_.substr(settled_));
    }
    if (nowMs() >= deadline) {
      return ::testing::AssertionFailure()
             << "the program did not settle within " << options_.timeout_seconds
             << " s; output after the last settle: " << shown(output_.substr(settled_));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

struct termios PtyProcess::CurrentTermios() const {
  struct termios t = final_;
  if (slave_ >= 0) ::tcgetattr(slave_, &t);
  return t;
}

}  // namespace testing_support
