#include "support/delay_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace testing_support {

std::unique_ptr<DelayRelay> DelayRelay::Start(const std::string& binary, int target_port, int delay_ms,
                                              std::string* error) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return nullptr;
  }
  // Everything the child needs is prepared before fork: it must not allocate.
  const std::string target = "127.0.0.1:" + std::to_string(target_port);
  const std::string delay = std::to_string(delay_ms);
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    *error = "fork failed";
    return nullptr;
  }
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::execl(binary.c_str(), binary.c_str(), "--target", target.c_str(), "--delay-ms", delay.c_str(),
            static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(out[1]);
  std::unique_ptr<DelayRelay> relay(new DelayRelay());
  relay->pid_ = pid;
  // The first line is the port; the bound only guards against a hang.
  std::string line;
  pollfd p{out[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 10'000) > 0) {
    char buf[64];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  relay->port_ = std::atoi(line.c_str());
  if (relay->port_ <= 0) {
    *error = binary + " did not report its port";
    return nullptr;
  }
  return relay;
}

DelayRelay::~DelayRelay() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  ::kill(pid_, SIGCONT);  // a paused relay takes the SIGTERM only once it runs again
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void DelayRelay::Pause() { ::kill(pid_, SIGSTOP); }

void DelayRelay::Resume() { ::kill(pid_, SIGCONT); }

}  // namespace testing_support
