#include "platform/fanout.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <optional>

#include "platform/interrupt.h"
#include "platform/os.h"

namespace platform {

namespace {

// Writes all of `text` to `fd`; a closed reader only loses what we print, never the children's
// progress, so failures are dropped.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// One of a child's output streams, passed on whole lines at a time.
struct Stream {
  Fd fd;
  int to = 1;
  std::string pending;

  void take(const std::string& label, std::string_view data) {
    pending.append(data);
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      // Empty lines space out one run's steps; among the lines of many they only part a host's
      // lines from each other.
      if (nl > start) writeAll(to, label + " " + pending.substr(start, nl + 1 - start));
    }
    pending.erase(0, start);
  }
  void finish(const std::string& label) {
    if (!pending.empty()) writeAll(to, label + " " + pending + "\n");
    pending.clear();
  }
};

struct Child {
  size_t task = 0;
  pid_t pid = -1;
  Stream out, err;
  Fd result;
  std::string said;  // read from `result`
};

// The child writes through stdio, which must block; we read whatever is there.
bool makePipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return true;
}

[[noreturn]] void runChild(const Task& task, Fd out, Fd err, Fd result) {
  InterruptGuard::AfterFork();
  sigset_t all;
  sigemptyset(&all);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&all, s);
  ::sigprocmask(SIG_UNBLOCK, &all, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  if (int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC); null >= 0) {
    ::dup2(null, 0);
    ::close(null);
  }
  ::dup2(out.get(), 1);
  ::dup2(err.get(), 2);
  TaskResult r = task.run();
  std::fflush(nullptr);
  writeAll(result.get(), r.reason);
  if (InterruptGuard::Interrupted()) InterruptGuard::Reraise();
  ::_exit(r.done ? 0 : 1);
}

// Starts the task's child; nullopt when no pipe or process could be made (the task then fails).
std::optional<Child> start(const Task& task, size_t index) {
  Child c;
  c.task = index;
  c.out.to = 1;
  c.err.to = 2;
  Fd out_w, err_w, result_w;
  if (!makePipe(c.out.fd, out_w) || !makePipe(c.err.fd, err_w) || !makePipe(c.result, result_w)) return std::nullopt;
  // What we printed so far must not be printed again by the child.
  std::fflush(nullptr);
  // A signal between fork and the child's own set-up would be recorded as ours.
  sigset_t block, old;
  sigemptyset(&block);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&block, s);
  ::sigprocmask(SIG_BLOCK, &block, &old);
  c.pid = ::fork();
  if (c.pid == 0) runChild(task, std::move(out_w), std::move(err_w), std::move(result_w));
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  if (c.pid < 0) return std::nullopt;
  return c;
}

// Reads what is there; false once the stream has ended.
bool drain(int fd, const std::function<void(std::string_view)>& take) {
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      take(std::string_view(buf, static_cast<size_t>(n)));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }
}

TaskEnd ended(Child& c, int status) {
  TaskEnd end;
  end.reason = c.said;
  if (WIFSIGNALED(status)) {
    end.how = TaskEnd::How::kSignalled;
    end.signal = WTERMSIG(status);
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    end.how = TaskEnd::How::kDone;
  } else {
    end.how = TaskEnd::How::kFailed;
  }
  return end;
}

}  // namespace

std::vector<TaskEnd> RunTasks(std::vector<Task> tasks, size_t jobs) {
  std::vector<TaskEnd> ends(tasks.size());
  std::vector<Child> running;
  std::vector<std::string> prefixes;
  for (const Task& t : tasks) prefixes.push_back("[" + t.label + "]");
  // A reader of our output that went away must not end us while children still report to us.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, &previous);

  size_t next = 0;
  bool passed_on = false;
  while (true) {
    const bool stopping = InterruptGuard::Interrupted();
    if (stopping && !passed_on) {
      for (const Child& c : running) ::kill(c.pid, InterruptGuard::Signal());
      passed_on = true;
    }
    while (!stopping && next < tasks.size() && running.size() < std::max<size_t>(jobs, 1)) {
      if (auto c = start(tasks[next], next)) {
        running.push_back(std::move(*c));
      } else {
        ends[next] = {.how = TaskEnd::How::kFailed, .reason = "could not start a process for it"};
      }
      ++next;
    }
    if (running.empty()) break;

    std::vector<pollfd> fds;
    for (const Child& c : running) {
      for (const Fd* fd : {&c.out.fd, &c.err.fd, &c.result}) {
        fds.push_back({fd->valid() ? fd->get() : -1, POLLIN, 0});
      }
    }
    const int wake = InterruptGuard::WakeFd();
    if (!passed_on && wake >= 0) fds.push_back({wake, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;

    for (size_t i = 0; i < running.size(); ++i) {
      Child& c = running[i];
      const std::string& prefix = prefixes[c.task];
      if (fds[3 * i].revents != 0 && !drain(c.out.fd.get(), [&](std::string_view d) { c.out.take(prefix, d); })) {
        c.out.finish(prefix);
        c.out.fd.reset();
      }
      if (fds[3 * i + 1].revents != 0 &&
          !drain(c.err.fd.get(), [&](std::string_view d) { c.err.take(prefix, d); })) {
        c.err.finish(prefix);
        c.err.fd.reset();
      }
      if (fds[3 * i + 2].revents != 0 && !drain(c.result.get(), [&](std::string_view d) { c.said.append(d); })) {
        c.result.reset();
      }
    }
    // A child is done once all its streams have ended: only then has everything it said arrived.
    for (size_t i = 0; i < running.size();) {
      Child& c = running[i];
      if (c.out.fd.valid() || c.err.fd.valid() || c.result.valid()) {
        ++i;
        continue;
      }
      int status = 0;
      while (::waitpid(c.pid, &status, 0) < 0 && errno == EINTR) {
      }
      ends[c.task] = ended(c, status);
      running.erase(running.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  ::sigaction(SIGPIPE, &previous, nullptr);
  return ends;
}

}  // namespace platform
