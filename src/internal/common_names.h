// The common-names file: one name per line, read and filled interactively.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace internal {

// The trimmed, non-empty names in file order; an error (and no names) when the file cannot
// be opened or a line is longer than 65,535 bytes.
platform::Result<std::vector<std::string>> LoadCommonNames(const std::string& path);

enum class OnlyIfMissing { no, yes };
// The interactive intake: asks whether to add names and collects them until END.
platform::Status EnsureFileWithContent(OnlyIfMissing only_if_missing);

}  // namespace internal
