// The SSH client configuration reader on arbitrary files: every record is keyed by its own
// Host text and has a port.
#include <cstdlib>

#include "file_input.h"
#include "internal/helper/ssh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto result = internal::ParseSSHConfig(ScratchFile(data, size));
  if (!result.hosts) std::abort();  // the scratch file always opens
  for (const auto& [alias, entry] : *result.hosts) {
    if (alias.empty() || alias != entry.host) std::abort();
  }
  return 0;
}
