// The common-names file: one name per line, read and filled interactively.
#pragma once

#include <string>
#include <vector>

#include "platform/error.h"

namespace platform {
class Input;
}

namespace internal {

// The trimmed, non-empty names in file order; an error (and no names) when the file cannot
// be opened or read, or a line is longer than 65,535 bytes.
platform::Result<std::vector<std::string>> LoadCommonNames(const std::string& path);

enum class OnlyIfMissing { no, yes };
// The interactive intake: asks whether to add names and collects them until END.
platform::Status EnsureFileWithContent(OnlyIfMissing only_if_missing);
platform::Status EnsureFileWithContent(platform::Input& in, OnlyIfMissing only_if_missing);

// True when the file's last byte is something other than a line feed, so that an append
// must first end that last line; false for an empty or unreadable file.
bool EndsMidLine(const std::string& path);

}  // namespace internal
