/*
 * Opens a TCP connection by resolving host and port and trying each resolved address in turn,
 * keeping the first failure for the message. With a timeout, each socket is non-blocking, so
 * connect returns at once. finishConnect then polls for writability against one deadline shared by
 * all addresses, and the socket is put back to blocking before it is returned. Without a timeout
 * connect blocks, and finishConnect only runs when a signal interrupts it.
 */
#include "internal/helper/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>

namespace internal {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for a connect under way: until it ends, a signal comes and goes (it goes on in the
// background), or the deadline passes (ETIMEDOUT).
int finishConnect(int fd, std::optional<Clock::time_point> deadline) {
  // POLLOUT becomes ready when the connect ends either way; the outcome is read afterwards from
  // SO_ERROR.
  pollfd p{fd, POLLOUT, 0};
  while (true) {
    int wait_ms = -1;
    if (deadline) {
      // Rounded up, so 0.4 ms left becomes 1 ms of waiting rather than 0, which would count as
      // timed out early. Each wait is capped at 60000 ms and the loop recomputes what is left.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return ETIMEDOUT;
      wait_ms = static_cast<int>(std::min<long long>(left, 60'000));
    }
    int n = ::poll(&p, 1, wait_ms);
    if (n > 0) break;
    // EINTR and a poll timeout (n == 0) both go round again, and the deadline check above ends the
    // loop once time is up.
    if (n < 0 && errno != EINTR) return errno;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

}  // namespace

platform::Result<Dialed> DialTCP(const std::string& host, const std::string& port,
                                 std::optional<std::chrono::milliseconds> timeout) {
  const std::string address = host + ":" + port;
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means the real reason is in errno; the other codes have their own text.
    std::string reason = rc == EAI_SYSTEM ? platform::SysReason(errno) : ::gai_strerror(rc);
    return platform::Fail(platform::Errorf("dial tcp {}: lookup {}: {}", address, host, reason));
  }
  // Frees the resolver's list on every return path, including success, which reads the port from
  // it first.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
  std::optional<platform::Error> first_error;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    const int nonblock = deadline ? SOCK_NONBLOCK : 0;
    platform::Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | nonblock, ai->ai_protocol));
    int err = 0;
    if (!fd.valid()) {
      err = errno;
    } else if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      // EINPROGRESS (non-blocking) and EINTR both leave the connect under way, so its end is
      // awaited; without a deadline the poll has no limit.
      err = errno == EINTR || errno == EINPROGRESS ? finishConnect(fd.get(), deadline) : errno;
    }
    // Only sockets made non-blocking need the flag cleared, so callers always get an ordinary
    // blocking descriptor.
    if (err == 0 && deadline && ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0) {
      err = errno;
    }
    if (err != 0) {
      // Only the first address's error is kept for the message; later addresses are still tried.
      if (!first_error) first_error = platform::SysError("dial tcp", address, err);
      continue;
    }
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The port is read from the resolved address; families other than IPv4 and IPv6 leave it 0.
    unsigned int peer_port = 0;
    if (ai->ai_family == AF_INET) {
      peer_port = ntohs(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_port);
    } else if (ai->ai_family == AF_INET6) {
      peer_port = ntohs(reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_port);
    }
    return Dialed{std::move(fd), peer_port};
  }
  // Reached when every address failed, or when the resolver gave none.
  return platform::Fail(first_error.value_or(platform::Errorf("dial tcp {}: no address", address)));
}

}  // namespace internal
