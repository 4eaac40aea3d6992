#include "internal/common_names.h"

namespace internal {
// Placeholder bodies; replaced by the common-names store.
platform::Result<std::vector<std::string>> LoadCommonNames(const std::string&) { return std::vector<std::string>{}; }
platform::Status EnsureFileWithContent(OnlyIfMissing) { return {}; }
}  // namespace internal
