// The common-names file: one name per line, read and filled interactively.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/os.h"

namespace platform {
class Input;
}

namespace internal {

// The trimmed, non-empty names in file order; an error (and no names) when the file cannot
// be opened or read, is no regular file or larger than kMaxCommonNamesFileBytes, or a line is
// longer than kMaxLineBytes.
platform::Result<std::vector<std::string>> LoadCommonNames(const std::string& path);

// No error when LoadCommonNames would give the name back as it is stored: it fails for a name
// longer than kMaxLineBytes and for one holding a control character (C0, line feed included,
// DEL or C1).
platform::Status ValidateCommonName(std::string_view name);

// The lock every change of the common-names file holds across its read-modify-write. While
// another process holds it, one line says so after `notice`; after `limit` the wait fails.
platform::Result<platform::DirLock> LockCommonNames(
    const std::string& path, std::chrono::milliseconds notice = std::chrono::seconds(1),
    std::chrono::milliseconds limit = std::chrono::seconds(30));

// Appends each line and a line feed in one write, ending a hand-edited last line first; the file
// is made when missing. When the write fails the file is cut back to its old size, so no part of
// a line stays behind. Fails with the open error (also "not a regular file") or the write error,
// unchanged. The caller holds LockCommonNames: the common names and the deployment records are
// both kept this way.
platform::Status AppendLines(const std::string& path, const std::vector<std::string>& lines);

// Appends the name unless the list holds it already, all under LockCommonNames; gives whether it
// was added. Fails with the lock's or the append's error (a list that cannot be read counts as
// empty: the append then reports what is wrong).
platform::Result<bool> AddCommonName(const std::string& path, const std::string& name);

enum class OnlyIfMissing { kNo, kYes };
// The interactive intake into the common-names file at `path`: asks whether to add names and
// collects them until END.
platform::Status EnsureFileWithContent(const std::string& path, OnlyIfMissing only_if_missing);
platform::Status EnsureFileWithContent(platform::Input& in, const std::string& path,
                                       OnlyIfMissing only_if_missing);

}  // namespace internal
