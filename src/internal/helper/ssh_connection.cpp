// The event loop of the connection: every wait on the server polls the session here, moves the
// channels on, sends keep-alives into silence and gives a signal its grace.
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "internal/helper/ssh_connection.h"
#include "platform/interrupt.h"
#include "platform/text.h"

namespace internal {

namespace ssh_detail {

// libssh keeps its last error text until the next failure; read it right after one. It can
// carry the server's own words (a disconnect reason), so they are made safe to print.
std::string sshError(ssh_session session) {
  const char* text = ssh_get_error(session);
  if (text == nullptr || *text == '\0') return "unknown error";
  return platform::EscapeControls(text);
}

namespace {

// "30 s", or "1500 ms" for a bound that is not whole seconds.
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

}  // namespace

std::string timedOutText(std::chrono::milliseconds timeout) {
  return fmt::format("timed out: no answer from the server within {}", durationText(timeout));
}

Clock::time_point deadlineAfter(std::chrono::milliseconds limit) {
  if (limit >= std::chrono::hours(24 * 365)) return Clock::time_point::max();
  return Clock::now() + limit;
}

}  // namespace ssh_detail

namespace {

int onWake(socket_t fd, int, void*) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  return 0;
}

}  // namespace

using platform::Error;
using ssh_detail::sshError;
using ssh_detail::timedOutText;
using ssh_detail::WaitEnd;

SSHClient::Connection::~Connection() {
  execs.clear();
  sftp.reset();
  if (event) {
    if (wake_fd >= 0) ssh_event_remove_fd(event.get(), wake_fd);
    ssh_event_remove_session(event.get(), session.get());
  }
}

platform::Status SSHClient::Connection::Start() {
  ssh_set_blocking(session.get(), 0);
  event.reset(ssh_event_new());
  if (!event || ssh_event_add_session(event.get(), session.get()) != SSH_OK) {
    return platform::Fail(Error("ssh: cannot wait for the server"));
  }
  // From here on a signal is the caller's to handle: what the client started is undone first.
  interrupt.SetCleanupPending(true);
  wake_fd = platform::InterruptGuard::WakeFd();
  if (wake_fd >= 0 && ssh_event_add_fd(event.get(), wake_fd, POLLIN, onWake, nullptr) != SSH_OK) {
    wake_fd = -1;
  }
  return startSftp();
}

void SSHClient::Connection::advance() {
  for (auto& exec : execs) advanceExec(*exec);
  advanceSftp();
}

void SSHClient::Connection::sendKeepalive() {
  // libssh sends a keep-alive only every other call: the call after one collects the answer to
  // the last. The packet count tells which call this was.
  const uint64_t before = sent.out_packets;
  ssh_send_keepalive(session.get());
  if (sent.out_packets == before) ssh_send_keepalive(session.get());
}

std::optional<WaitEnd> SSHClient::Connection::waitUntil(const std::function<bool()>& done,
                                                        Clock::time_point deadline) {
  // A lost connection answers nothing more: no wait on it may take the bound a second time.
  if (lost) return WaitEnd{WaitEnd::Why::kLost, *lost};
  uint64_t seen = received.in_packets;
  Clock::time_point quiet_since = Clock::now();
  bool keepalive_sent = false;
  Clock::time_point keepalive_at = quiet_since;
  while (true) {
    if (!grace_end && platform::InterruptGuard::Interrupted()) grace_end = Clock::now() + kInterruptWait;
    advance();
    if (done()) return std::nullopt;
    if (ssh_is_connected(session.get()) == 0) {
      lost = Error(sshError(session.get()));
      return WaitEnd{WaitEnd::Why::kLost, *lost};
    }
    Clock::time_point now = Clock::now();
    if (grace_end && now >= *grace_end) return WaitEnd{WaitEnd::Why::kInterrupted, Error("interrupted")};
    if (now >= deadline) return WaitEnd{WaitEnd::Why::kLimit, Error("ssh: gave up waiting for the server")};
    if (received.in_packets != seen) {
      seen = received.in_packets;
      quiet_since = now;
      keepalive_sent = false;
    }
    // A wait may be silent for long (a command that prints nothing); a keep-alive then shows
    // whether the server is still there.
    if (keepalive_sent && now - keepalive_at >= options.timeout) {
      lost = Error(fmt::format("ssh: connection lost: keep-alive {}", timedOutText(options.timeout)));
      return WaitEnd{WaitEnd::Why::kLost, *lost};
    }
    if (!keepalive_sent && now - quiet_since >= options.keepalive_interval) {
      sendKeepalive();
      keepalive_sent = true;
      keepalive_at = now;
    }
    Clock::time_point wake = std::min(
        keepalive_sent ? keepalive_at + options.timeout : quiet_since + options.keepalive_interval, deadline);
    if (grace_end) wake = std::min(wake, *grace_end);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    int timeout_ms = static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
    if (ssh_event_dopoll(event.get(), timeout_ms) == SSH_ERROR && ssh_is_connected(session.get()) == 0) {
      lost = Error(sshError(session.get()));
      return WaitEnd{WaitEnd::Why::kLost, *lost};
    }
  }
}

}  // namespace internal
