// The layout of a domain directory, the upload of its certificate files and the
// web-server commands.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "internal/cert_check.h"
#include "internal/ssh.h"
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

// The remote paths of a deployment, in the order CA, CRT, KEY.
using RemoteFileSet = std::array<std::string, 3>;

// The local files a deployment from `cert_dir` uploads: the new file set, or the legacy one when
// a file of the new set is known not to exist.
struct ChosenFiles {
  LocalCertificateFiles files;
  bool legacy = false;
};
ChosenFiles ChooseLocalFiles(const std::string& cert_dir, std::string_view domain);

// Fails for a remote path that ends in "/" (after backslashes become "/"): it cannot name a file.
platform::Status CheckRemoteFileSet(const RemoteFileSet& remote);

// Backs up and uploads the domain's CA file, certificate and key from `cert_dir` to the remote
// paths: the new file set, or the legacy one (with a warning) when a new-format file is missing.
// Before anything is replaced it fails when a remote path ends in "/" or names a directory.
// Fails when a local file of the chosen set is missing or unreadable, when an existing remote
// file cannot be backed up (it is then left as it is), or when an upload fails; entries already
// handled stay uploaded. Prints its progress.
platform::Status DeploySSLCertificates(SSHClient& client, const RemoteFileSet& remote,
                                       const std::string& cert_dir, std::string_view domain);

// Runs the web server's configuration test. Fails for a server type outside httpd, apache,
// nginx and apache2 (any letter case) before running anything, and when the test fails without
// "syntax ok" or "test is successful" in its output. Prints its progress and the test's output.
platform::Status ValidateSSLConfig(SSHClient& client, std::string_view server_type);

// Reloads the web server through systemctl, falling back to service on the remote shell. Fails
// for an unsupported server type, before running anything, or when the reload fails.
platform::Status ReloadWebServer(SSHClient& client, std::string_view server_type);

}  // namespace internal
