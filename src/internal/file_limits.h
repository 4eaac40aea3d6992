// How much the tool reads of the files it is given, in one place. Far above any real file, the
// bounds only keep a file that never ends (a device, a runaway generator) from hanging a run or
// growing its memory without limit.
#pragma once

#include <cstddef>

namespace internal {

// The longest line the line readers accept, and so the longest common name the tool stores.
inline constexpr size_t kMaxLineBytes = 65535;

inline constexpr size_t kMaxCommonNamesFileBytes = size_t{64} << 20;
inline constexpr size_t kMaxSSHConfigFileBytes = size_t{64} << 20;
// A domain's deployment records: years of renewals to a fleet of hosts stay far below it.
inline constexpr size_t kMaxRecordFileBytes = size_t{16} << 20;
inline constexpr size_t kMaxOpenSSLConfigFileBytes = size_t{1} << 20;
// The key and the CSR that openssl writes for `new` (a few KiB even for the largest keys).
inline constexpr size_t kMaxGeneratedFileBytes = size_t{1} << 20;

}  // namespace internal
