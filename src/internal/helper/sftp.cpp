/*
 * Builds the byte form of the SFTP requests an upload sends and cuts the server's replies back out
 * of a byte stream. Each request builder starts its body with the request id through withId,
 * appends big-endian fields with putU32, putU64 and putString, and wraps the body with packet,
 * which puts the length and type byte in front. Reader::Next keeps fed bytes until a whole
 * length-prefixed packet is buffered, removes that packet and decodes its body with Cursor. Cursor
 * reads fields from the front and returns false rather than read past the end.
 */
#include "internal/helper/sftp.h"

#include <fmt/format.h>

namespace internal::sftp {

namespace {

// Only these types are built or recognised; any other reply type falls to the default branch of
// Reader::Next and keeps kind kOther.
enum Type : uint8_t {
  kFxpInit = 1,
  kFxpVersion = 2,
  kFxpOpen = 3,
  kFxpClose = 4,
  kFxpWrite = 6,
  kFxpFsetstat = 10,
  kFxpRemove = 13,
  kFxpStatus = 101,
  kFxpHandle = 102,
};

// Open and SetMode send this flag followed by exactly one u32 mode, so the attributes carry only
// permissions.
constexpr uint32_t kAttrPermissions = 0x04;
// Far above any reply to the requests above; a larger length means the stream is garbage.
constexpr uint32_t kMaxReply = 256 * 1024;

// Most significant byte first: 0x01020304 appends the bytes 01 02 03 04.
void putU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

void putU64(std::string& out, uint64_t v) {
  putU32(out, static_cast<uint32_t>(v >> 32));
  putU32(out, static_cast<uint32_t>(v));
}

// A 32-bit length, then the raw bytes: "ab" becomes 00 00 00 02 'a' 'b'.
void putString(std::string& out, std::string_view s) {
  putU32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

// The packet: its length, then the type and body.
std::string packet(Type type, const std::string& body) {
  // The length counts the type byte and the body, not itself: a 4-byte body gives length 5 and 9
  // bytes in all.
  std::string out;
  putU32(out, static_cast<uint32_t>(body.size() + 1));
  out += static_cast<char>(type);
  return out + body;
}

std::string withId(uint32_t id) {
  std::string body;
  putU32(body, id);
  return body;
}

// After a false result the message is short, and Reader::Next stops reading it.
class Cursor {
 public:
  explicit Cursor(std::string_view data) : data_(data) {}
  bool u32(uint32_t& v) {
    if (data_.size() < 4) return false;
    v = 0;
    // The unsigned char cast keeps bytes of 0x80 and above from sign-extending into the higher
    // bits.
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(data_[i]);
    data_.remove_prefix(4);
    return true;
  }
  bool string(std::string& s) {
    uint32_t n = 0;
    // Fails when fewer bytes remain than the length says, e.g. a length of 9 with 2 bytes left.
    if (!u32(n) || data_.size() < n) return false;
    s.assign(data_.substr(0, n));
    data_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view data_;
};

}  // namespace

std::string Init() {
  std::string body;
  // INIT carries the version number 3 and no request id.
  putU32(body, 3);
  return packet(kFxpInit, body);
}

std::string Open(uint32_t id, std::string_view path, uint32_t flags, uint32_t mode) {
  std::string body = withId(id);
  putString(body, path);
  putU32(body, flags);
  putU32(body, kAttrPermissions);
  putU32(body, mode);
  return packet(kFxpOpen, body);
}

std::string Write(uint32_t id, std::string_view handle, uint64_t offset, std::string_view data) {
  std::string body = withId(id);
  putString(body, handle);
  putU64(body, offset);
  putString(body, data);
  return packet(kFxpWrite, body);
}

std::string SetMode(uint32_t id, std::string_view handle, uint32_t mode) {
  std::string body = withId(id);
  putString(body, handle);
  putU32(body, kAttrPermissions);
  putU32(body, mode);
  return packet(kFxpFsetstat, body);
}

std::string Close(uint32_t id, std::string_view handle) {
  std::string body = withId(id);
  putString(body, handle);
  return packet(kFxpClose, body);
}

std::string Remove(uint32_t id, std::string_view path) {
  std::string body = withId(id);
  putString(body, path);
  return packet(kFxpRemove, body);
}

platform::Result<std::optional<Reply>> Reader::Next() {
  uint32_t length = 0;
  // The length is read from a temporary Cursor, so the buffer is untouched until the whole packet
  // is there.
  if (!Cursor(buffer_).u32(length)) return std::nullopt;
  // A packet needs at least its type byte, so a length of 0 is refused, as is any length over
  // kMaxReply.
  if (length == 0 || length > kMaxReply) {
    return platform::Fail(platform::Errorf("bad message: packet of {} bytes", length));
  }
  // A length of 9 needs 13 buffered bytes: 4 of length, 1 of type, 8 of body.
  if (buffer_.size() < 4 + size_t{length}) return std::nullopt;
  const std::string body = buffer_.substr(5, length - 1);
  const auto type = static_cast<uint8_t>(buffer_[4]);
  // The packet leaves the buffer before its body is decoded, so a malformed reply is consumed too.
  buffer_.erase(0, 4 + size_t{length});

  Reply reply;
  Cursor in(body);
  bool ok = true;
  switch (type) {
    case kFxpVersion:
      reply.kind = Reply::kVersion;
      break;
    case kFxpStatus:
      reply.kind = Reply::kStatus;
      // Only the id and code are read; any bytes after them in a STATUS body are ignored.
      ok = in.u32(reply.id) && in.u32(reply.status);
      break;
    case kFxpHandle:
      reply.kind = Reply::kHandle;
      ok = in.u32(reply.id) && in.string(reply.handle);
      break;
    default:
      ok = in.u32(reply.id);
      break;
  }
  if (!ok) return platform::Fail(platform::Errorf("bad message: short reply of type {}", type));
  return reply;
}

std::string StatusText(uint32_t status) {
  static constexpr std::string_view kTexts[] = {
      "ok",
      "end of file",
      "no such file",
      "permission denied",
      "failure",
      "bad message",
      "no connection",
      "connection lost",
      "operation unsupported",
      "invalid handle",
      "no such path",
      "file already exists",
      "write protected",
      "no media",
  };
  // Indexes by code; codes past the 14 texts, such as 20, give "status 20".
  if (status < std::size(kTexts)) return std::string(kTexts[status]);
  return fmt::format("status {}", status);
}

}  // namespace internal::sftp
