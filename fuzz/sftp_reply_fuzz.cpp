// The SFTP reply reader on an arbitrary byte stream fed in arbitrary pieces: it gives whole
// replies or fails, and never reads past what it was fed.
#include <cstdlib>
#include <string_view>

#include "internal/helper/sftp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte chooses the size of the pieces the stream arrives in.
  const size_t piece = 1 + data[0] % 64;
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  internal::sftp::Reader reader;
  for (size_t at = 0; at < stream.size(); at += piece) {
    reader.Feed(stream.substr(at, piece));
    while (true) {
      auto reply = reader.Next();
      if (!reply) return 0;  // a malformed stream ends the channel
      if (!*reply) break;
      if ((*reply)->kind == internal::sftp::Reply::kHandle && (*reply)->handle.size() > stream.size()) std::abort();
    }
  }
  return 0;
}
