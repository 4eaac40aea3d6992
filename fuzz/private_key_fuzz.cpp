// Private-key classification on arbitrary key files: either one of the three refusals or a
// block of an accepted type; then libssh is given the block as the tool would give it.
#include <cstdlib>
#include <string_view>

#include "internal/helper/ssh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto block = internal::ClassifyPrivateKey(bytes);
  if (!block) {
    const std::string& m = block.error().message();
    if (m != "ssh: no key found" && m != "ssh: this private key is passphrase protected" &&
        m.rfind("ssh: unsupported key type ", 0) != 0) {
      std::abort();
    }
    return 0;
  }
  (void)internal::parsePrivateKey(bytes);
  return 0;
}
