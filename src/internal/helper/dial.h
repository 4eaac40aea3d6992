// TCP connections to a server, for the SSH session and the TLS check.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/error.h"
#include "platform/os.h"

namespace internal {

struct Dialed {
  platform::Fd fd;
  unsigned int port = 0;  // the peer's port
};

// A TCP connection to host:port, the addresses tried in the order the resolver gives them; an
// empty host is the local system. Without `timeout` the operating system's own bound applies.
// Fails with "dial tcp host:port: <reason>" (a lookup failure: "... lookup host: <reason>").
platform::Result<Dialed> DialTCP(const std::string& host, const std::string& port,
                                 std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace internal
