// The layout of a domain directory, the files a deployment takes from it, and the remote paths
// it puts them at. Both programs use it: `domain list` and the helper's `new` and `deploy`.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace internal {

// The name of a common name's directory and files: / \ : * ? " < > | and blank become "_".
std::string SanitizeFileName(std::string_view name);

// File names of a domain directory (s: the sanitised name).
namespace layout {
inline constexpr std::string_view kKey = "key.pem";
inline constexpr std::string_view kCert = "cert.pem";
inline constexpr std::string_view kCA = "ca.pem";
inline std::string Csr(std::string_view s) { return std::string(s) + ".csr"; }
inline std::string LegacyKey(std::string_view s) { return std::string(s) + ".key"; }
inline std::string LegacyCert(std::string_view s) { return std::string(s) + ".crt"; }
inline std::string LegacyCA(std::string_view s) { return std::string(s) + ".ca"; }
// A complete file set, in the order CA, CRT, KEY.
inline std::array<std::string, 3> NewSet() {
  return {std::string(kCA), std::string(kCert), std::string(kKey)};
}
inline std::array<std::string, 3> LegacySet(std::string_view s) {
  return {LegacyCA(s), LegacyCert(s), LegacyKey(s)};
}
}  // namespace layout

// The remote paths of a deployment, in the order CA, CRT, KEY: the roles of the set. The key is
// always the last.
using RemoteFileSet = std::array<std::string, 3>;
inline constexpr size_t kKeyRole = 2;

// The local files of one deployment.
struct LocalCertificateFiles {
  std::string ca;
  std::string cert;
  std::string key;
};

// The local files a deployment from `cert_dir` uploads: the new file set, or the legacy one when
// a file of the new set is known not to exist.
struct ChosenFiles {
  LocalCertificateFiles files;
  bool legacy = false;
};
ChosenFiles ChooseLocalFiles(const std::string& cert_dir, std::string_view domain);

// Sorted names of the directories under ~/.config/openssl that hold a complete file set, new or
// legacy (what `deploy` offers); never fails.
std::vector<std::string> AvailableDomains();

// Fails for a remote path that ends in "/" (after backslashes become "/"): it cannot name a file.
platform::Status CheckRemoteFileSet(const RemoteFileSet& remote);

}  // namespace internal
