// Checks, in-process, the private key and the CSR that `openssl req` wrote, so that a run that
// exits 0 but leaves an empty, cut-off or wrong file behind is not taken for a success.
#pragma once

#include <string>

#include "internal/helper/csr_request.h"
#include "platform/error.h"

namespace internal {

// No error when the key file holds a private key of the type (RSA, or EC on the curve) asked for,
// the CSR carries that key's public half and a self-signature that verifies, the CSR's subject is
// the one asked for without its empty values (openssl leaves those out), in that order, one
// attribute per RDN, and, when names were asked for, its subject alternative names are exactly
// those, in that order. Otherwise "failed to check the new key: ..." or "failed to check the new
// CSR: ...".
platform::Status CheckKeyAndCsr(const std::string& key_path, const std::string& csr_path,
                                const CsrRequest& request);

}  // namespace internal
