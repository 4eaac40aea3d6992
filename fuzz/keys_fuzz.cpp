// Arbitrary bytes through the key decoder of the terminal widgets. Every key must consume
// at least one byte and never more than it was given, so decoding always ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/term/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  size_t pos = 0;
  while (pos < bytes.size()) {
    auto key = term::DecodeKey(bytes.substr(pos), true);
    if (!key || key->used == 0 || key->used > bytes.size() - pos) std::abort();
    pos += key->used;
  }
  (void)term::DecodeKeys(bytes);
  return 0;
}
