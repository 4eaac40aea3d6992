// A test and benchmark program that makes loopback look like a long link: it accepts TCP
// connections on 127.0.0.1, connects each to a target, and hands every chunk it reads on to the
// other side a fixed time later, in order, in both directions. Reading never waits for earlier
// chunks to be written, so the delay is a delay and not a limit on throughput.
//
//   delay_relay --target HOST:PORT --delay-ms N [--port P] [--log FILE]
//
// Prints the port it listens on as the first line of standard output, then runs until it is
// killed. With --log, every chunk read is logged as it arrives:
//   <microseconds since 1970> <connection> up|down <bytes>
// ("up" from the client towards the target), plus "open" and "close" lines per connection.
// The client's side of the relay has no delay, so the time of an "up" line is the time the
// client sent that chunk.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace {

using Clock = std::chrono::steady_clock;

// Reading stops for a direction that holds this much undelivered data.
constexpr size_t kMaxQueued = size_t{16} << 20;

int usage() {
  std::fputs("usage: delay_relay --target HOST:PORT --delay-ms N [--port P] [--log FILE]\n", stderr);
  return 2;
}

long long unixMicros() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

int g_log = -1;

void logLine(const std::string& line) {
  if (g_log < 0) return;
  std::string text = fmt::format("{} {}\n", unixMicros(), line);
  // A short log write loses a line of the log, nothing of the traffic.
  if (::write(g_log, text.data(), text.size()) < 0) {
  }
}

struct Chunk {
  Clock::time_point due;
  std::string bytes;  // empty: the end of the stream, passed on as a half close
  size_t sent = 0;
};

// One direction of one connection: read from `from`, written to `to` after the delay.
struct Direction {
  int from = -1;
  int to = -1;
  const char* name = "";
  std::deque<Chunk> queue;
  size_t queued = 0;
  bool read_done = false;   // end of stream or error seen on `from`
  bool write_done = false;  // the end has been passed on
};

struct Connection {
  int id = 0;
  int client = -1;
  int server = -1;
  Direction up, down;
  bool failed = false;

  ~Connection() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
  bool finished() const { return failed || (up.write_done && down.write_done); }
};

int connectTo(const std::string& host, const std::string& port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd >= 0 && ::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(found);
  return fd;
}

void setUp(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Reads what is there and queues it; false on a failed connection.
bool readSide(Connection& c, Direction& d, std::chrono::milliseconds delay) {
  char buf[65536];
  ssize_t n = ::read(d.from, buf, sizeof buf);
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  const Clock::time_point due = Clock::now() + delay;
  if (n == 0) {
    logLine(fmt::format("{} {} end", c.id, d.name));
    d.read_done = true;
    d.queue.push_back({due, {}});
    return true;
  }
  logLine(fmt::format("{} {} {}", c.id, d.name, n));
  d.queue.push_back({due, std::string(buf, static_cast<size_t>(n))});
  d.queued += static_cast<size_t>(n);
  return true;
}

// Writes every chunk that is due, in order; false on a failed connection.
bool writeSide(Direction& d) {
  const Clock::time_point now = Clock::now();
  while (!d.queue.empty() && d.queue.front().due <= now) {
    Chunk& head = d.queue.front();
    if (head.bytes.empty()) {
      ::shutdown(d.to, SHUT_WR);
      d.write_done = true;
      d.queue.pop_front();
      continue;
    }
    ssize_t n = ::send(d.to, head.bytes.data() + head.sent, head.bytes.size() - head.sent, MSG_NOSIGNAL);
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    head.sent += static_cast<size_t>(n);
    if (head.sent < head.bytes.size()) return true;
    d.queued -= head.bytes.size();
    d.queue.pop_front();
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string target, log_path;
  long delay_ms = -1;
  int listen_port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--target") {
      target = value;
    } else if (flag == "--delay-ms") {
      delay_ms = std::strtol(value.c_str(), nullptr, 10);
    } else if (flag == "--port") {
      listen_port = static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
    } else if (flag == "--log") {
      log_path = value;
    } else {
      return usage();
    }
  }
  const size_t colon = target.rfind(':');
  if (argc % 2 == 0 || colon == std::string::npos || delay_ms < 0) return usage();
  const std::string target_host = target.substr(0, colon);
  const std::string target_port = target.substr(colon + 1);
  const std::chrono::milliseconds delay(delay_ms);
  ::signal(SIGPIPE, SIG_IGN);

  if (!log_path.empty()) {
    g_log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (g_log < 0) {
      std::perror(log_path.c_str());
      return 1;
    }
  }
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(listen_port));
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen on 127.0.0.1");
    return 1;
  }
  std::printf("%d\n", ntohs(addr.sin_port));
  std::fflush(stdout);

  std::vector<std::unique_ptr<Connection>> connections;
  int next_id = 1;
  while (true) {
    std::vector<pollfd> fds{{listener, POLLIN, 0}};
    Clock::time_point wake = Clock::time_point::max();
    for (auto& c : connections) {
      for (Direction* d : {&c->up, &c->down}) {
        short events = 0;
        if (!d->read_done && d->queued < kMaxQueued) events |= POLLIN;
        if (events != 0) fds.push_back({d->from, events, 0});
        if (!d->queue.empty()) {
          const Chunk& head = d->queue.front();
          if (head.sent > 0) {
            fds.push_back({d->to, POLLOUT, 0});  // the rest of a partly written chunk
          } else if (head.due < wake) {
            wake = head.due;
          }
        }
      }
    }
    int timeout = -1;
    if (wake != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now()).count();
      timeout = left < 0 ? 0 : static_cast<int>(left);
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
      std::perror("poll");
      return 1;
    }
    if ((fds[0].revents & POLLIN) != 0) {
      int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        auto c = std::make_unique<Connection>();
        c->id = next_id++;
        c->client = client;
        c->server = connectTo(target_host, target_port);
        logLine(fmt::format("{} open", c->id));
        if (c->server < 0) {
          logLine(fmt::format("{} close", c->id));
        } else {
          setUp(c->client);
          setUp(c->server);
          c->up = {c->client, c->server, "up"};
          c->down = {c->server, c->client, "down"};
          connections.push_back(std::move(c));
        }
      }
    }
    for (auto& c : connections) {
      for (Direction* d : {&c->up, &c->down}) {
        if (!d->read_done && d->queued < kMaxQueued && !readSide(*c, *d, delay)) c->failed = true;
        if (!writeSide(*d)) c->failed = true;
      }
    }
    std::erase_if(connections, [](const std::unique_ptr<Connection>& c) {
      if (!c->finished()) return false;
      logLine(fmt::format("{} close", c->id));
      return true;
    });
  }
}
