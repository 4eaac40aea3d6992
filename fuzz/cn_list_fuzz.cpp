// The common-names reader on arbitrary file contents: every name it returns must be
// non-empty, trimmed and free of line feeds.
#include <cstdlib>

#include "file_input.h"
#include "internal/common_names.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto names = internal::LoadCommonNames(ScratchFile(data, size));
  if (!names) return 0;
  for (const auto& name : *names) {
    if (name.empty() || name.find('\n') != std::string::npos || platform::TrimSpace(name) != name) std::abort();
  }
  return 0;
}
