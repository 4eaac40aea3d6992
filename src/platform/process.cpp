#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/interrupt.h"
#include "platform/os.h"
#include "platform/text.h"

extern char** environ;

namespace platform {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// While the child runs, Ctrl-C and Ctrl-\ at the terminal reach it and stop it, but not us: we see
// it end and clean up after it (as system(3) does).
class IgnoreTerminalSignals {
 public:
  IgnoreTerminalSignals() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &old_int_);
    ::sigaction(SIGQUIT, &ignore, &old_quit_);
    ::sigemptyset(&child_defaults_);
    if (old_int_.sa_handler != SIG_IGN) ::sigaddset(&child_defaults_, SIGINT);
    if (old_quit_.sa_handler != SIG_IGN) ::sigaddset(&child_defaults_, SIGQUIT);
  }
  IgnoreTerminalSignals(const IgnoreTerminalSignals&) = delete;
  IgnoreTerminalSignals& operator=(const IgnoreTerminalSignals&) = delete;
  // The signals the child must get back with their default action: those we were not ignoring.
  const sigset_t& childDefaults() const { return child_defaults_; }

  ~IgnoreTerminalSignals() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGQUIT, &old_quit_, nullptr);
  }

 private:
  struct sigaction old_int_ {};
  struct sigaction old_quit_ {};
  sigset_t child_defaults_;
};

// Waits for the child on every path out, so no zombie outlives a run.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) wait();
  }
  int wait() {
    stopOnSignal();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  // While an InterruptGuard has cleanup pending, SIGTERM or SIGHUP sent to us alone would leave
  // the child running and its files half written: it gets the signal too, and wait() then sees
  // it end.
  void stopOnSignal() {
    const int wake = InterruptGuard::WakeFd();
    if (wake < 0) return;
    Fd child(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (!child.valid()) return;  // a kernel before 5.3: the child is waited for as it is
    struct pollfd fds[2] = {{child.get(), POLLIN, 0}, {wake, POLLIN, 0}};
    while (true) {
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (fds[0].revents & POLLIN) != 0) return;
      if ((fds[1].revents & POLLIN) != 0) {
        if (InterruptGuard::Interrupted()) ::kill(pid_, InterruptGuard::Signal());
        return;
      }
    }
  }

  pid_t pid_;
};

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (isExecutableFile(name)) return name;
    return Fail(Errorf("cannot run {}: no such executable file", Quote(name)));
  }
  const char* path_env = std::getenv("PATH");
  std::string path = path_env ? path_env : "";
  bool relative_match = false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string_view dir = std::string_view(path).substr(start, end - start);
    start = end + 1;
    if (dir.empty()) dir = ".";  // an empty entry means the current directory
    std::string candidate(dir);
    candidate += '/';
    candidate += name;
    if (!isExecutableFile(candidate)) continue;
    if (dir.front() != '/') {
      relative_match = true;
      continue;
    }
    return candidate;
  }
  if (relative_match) {
    return Fail(Errorf("cannot run {}: found only relative to the current directory, which is refused", Quote(name)));
  }
  return Fail(Errorf("cannot run {}: executable file not found in $PATH", Quote(name)));
}

namespace {

// The program found on $PATH and the argv for it, or why it must not run.
struct Prepared {
  std::string program;
  std::vector<std::string> store;  // argv's strings
  std::vector<char*> argv;
};

Result<Prepared> prepare(const std::string& name, const std::vector<std::string>& args) {
  auto program = LookPath(name);
  if (!program) return Fail(program.error());
  // The child would see such an argument cut short at the NUL byte.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i].find('\0') != std::string::npos) {
      return Fail(Errorf("cannot run {}: argument {} holds a NUL byte", Quote(name), i + 1));
    }
  }
  Prepared p{.program = std::move(*program), .store = {name}};
  p.store.insert(p.store.end(), args.begin(), args.end());
  return p;
}

char** argvOf(Prepared& p) {
  p.argv.clear();
  for (auto& a : p.store) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  return p.argv.data();
}

// Starts the prepared program with the file actions (none when null) and with the terminal signals
// `ignore` keeps from us back at their defaults; what is written to stdout goes out first. The
// error number of a failure to start, or 0.
int spawn(Prepared& p, const posix_spawn_file_actions_t* actions, const IgnoreTerminalSignals& ignore,
          pid_t& pid) {
  std::fflush(stdout);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setsigdefault(&attr, &ignore.childDefaults());
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  int rc = ::posix_spawn(&pid, p.program.c_str(), actions, &attr, argvOf(p), environ);
  posix_spawnattr_destroy(&attr);
  return rc;
}

Status exitStatus(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return Fail(Errorf("exit status {}", WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) return Fail(SignalError(WTERMSIG(status)));
  return {};
}

}  // namespace

Status RunAttached(const std::string& name, const std::vector<std::string>& args) {
  auto prepared = prepare(name, args);
  if (!prepared) return Fail(prepared.error());
  IgnoreTerminalSignals ignore;
  pid_t pid = -1;
  int rc = spawn(*prepared, nullptr, ignore, pid);
  if (rc != 0) return Fail(SysError("fork/exec", prepared->program, rc));
  return exitStatus(Child(pid).wait());
}

RunOutput RunCombined(const std::string& name, const std::vector<std::string>& args) {
  RunOutput result;
  auto fail = [&result](Error e) {
    result.failed = true;
    result.error = std::move(e);
    return result;
  };
  auto prepared = prepare(name, args);
  if (!prepared) return fail(prepared.error());
  const std::string& program = prepared->program;

  // The output goes into an anonymous memory file rather than a pipe: the child never waits for
  // us, we are not woken for each of its small writes, and both streams share one offset, so
  // their order is kept.
  Fd capture(::memfd_create("child-output", MFD_CLOEXEC));
  if (!capture.valid()) return fail(SysError("memfd_create", name, errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, capture.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, capture.get(), 2);

  IgnoreTerminalSignals ignore;
  pid_t pid = -1;
  int rc = spawn(*prepared, &actions, ignore, pid);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(SysError("fork/exec", program, rc));
  int status = Child(pid).wait();
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  std::optional<Error> read_error;
  if (::lseek(capture.get(), 0, SEEK_SET) != 0) {
    read_error = SysError("lseek", program, errno);
  } else if (auto output = ReadAll(capture.get(), program)) {
    result.output = std::move(*output);
  } else {
    read_error = output.error();
  }
  if (auto s = exitStatus(status); !s) return fail(s.error());
  if (read_error) return fail(*read_error);
  return result;
}

Error SignalError(int sig) { return Errorf("signal: {}", ::strsignal(sig)); }

bool ProcessExists(pid_t pid) {
  // EPERM: it exists, as another user's.
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

}  // namespace platform
