// Checks of a domain's local certificate files before any of them is sent to a server, so a
// deployment never replaces working files with ones the web server would refuse.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "internal/helper/openssl_util.h"
#include "internal/layout.h"
#include "platform/error.h"

namespace internal {

// No certificate, key or CA file is read beyond this size.
inline constexpr std::size_t kMaxCertificateFileBytes = std::size_t{1} << 20;

// A domain's files as checked, read once: what is checked is what is uploaded.
struct CheckedFiles {
  std::array<std::string, 3> contents;  // uploaded for each role: CA file, certificate, key
  // The certificate file holds the certificate alone, and the CA file the intermediate that issued
  // it: a server that sends only its certificate file (nginx) gives clients no chain.
  bool chain_missing = false;
  size_t appended = 0;             // intermediates of the CA file put after the certificate
  size_t ca_from_certificate = 0;  // certificates after the first in the certificate file, sent as
                                   // the CA file because that holds none
};

// Succeeds when each file is a regular file of at most kMaxCertificateFileBytes, the certificate
// file holds at least one PEM certificate and the first one is valid now (a start up to a day
// ahead is tolerated as clock skew), the key file holds an unencrypted private key whose public
// half is that certificate's, and the CA file holds at least one PEM certificate, unless the
// certificate file holds a chain, whose certificates after the first then are the CA file's
// content. With `fullchain`, a certificate alone is followed by the intermediates of the CA file
// that lead from it towards a root. Fails with one line naming the file and the problem. Never
// asks for a pass phrase.
platform::Result<CheckedFiles> CheckCertificateFiles(const LocalCertificateFiles& files, bool fullchain = false);

// The unencrypted private key of a PEM file (at most kMaxCertificateFileBytes). Fails with "local
// file <path> does not exist", "key file <path> holds no PEM private key", "private key in <path>
// is protected by a pass phrase" or "key file <path> holds a private key that cannot be read: ...".
platform::Result<openssl::Pkey> ReadPrivateKey(const std::string& path);

}  // namespace internal
