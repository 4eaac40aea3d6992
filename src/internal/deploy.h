// The layout of a domain directory, the upload of its certificate files and the
// web-server commands.
#pragma once

#include <array>
#include <string>
#include <string_view>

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

}  // namespace internal
