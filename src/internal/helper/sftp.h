// The few messages of version 3 of the SFTP protocol that an upload needs, as bytes for a
// channel and back. Requests carry an id so that several can be on the way at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace internal::sftp {

// Status codes of a STATUS reply.
enum Status : uint32_t {
  kOk = 0,
  kEof = 1,
  kNoSuchFile = 2,
  kPermissionDenied = 3,
  kFailure = 4,
  kBadMessage = 5,
  kNoConnection = 6,
  kConnectionLost = 7,
  kOpUnsupported = 8,
};

// Flags of an OPEN request.
enum OpenFlags : uint32_t {
  kRead = 0x01,
  kWrite = 0x02,
  kCreate = 0x08,
  kTruncate = 0x10,
  kExclusive = 0x20,
};

// The largest data a WRITE request carries: OpenSSH's server drops larger packets.
inline constexpr size_t kMaxWriteData = size_t{32} * 1024;

std::string Init();
std::string Open(uint32_t id, std::string_view path, uint32_t flags, uint32_t mode);
std::string Write(uint32_t id, std::string_view handle, uint64_t offset, std::string_view data);
std::string SetMode(uint32_t id, std::string_view handle, uint32_t mode);  // FSETSTAT
std::string Close(uint32_t id, std::string_view handle);
std::string Remove(uint32_t id, std::string_view path);

// One message from the server.
struct Reply {
  enum Kind { kVersion, kStatus, kHandle, kOther } kind = kOther;
  uint32_t id = 0;      // the request answered (not for kVersion)
  uint32_t status = 0;  // kStatus
  std::string handle;   // kHandle
};

// Cuts the server's byte stream into replies.
class Reader {
 public:
  void Feed(std::string_view bytes) { buffer_.append(bytes); }
  // The next complete reply, nullopt until one is complete; fails on a malformed one, after which
  // the stream cannot be read on.
  platform::Result<std::optional<Reply>> Next();

 private:
  std::string buffer_;
};

// "no such file", "permission denied", "failure", ... or "status <n>".
std::string StatusText(uint32_t status);

}  // namespace internal::sftp
