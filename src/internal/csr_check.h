// Checks, in-process, the private key and the CSR that `openssl req` wrote, so that a run that
// exits 0 but leaves an empty, cut-off or wrong file behind is not taken for a success.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace internal {

// One attribute of the subject asked for: its short name ("C", "ST", "L", "O", "OU", "CN" or
// "emailAddress") and its value as given to openssl.
struct SubjectAttribute {
  std::string_view type;
  std::string_view value;
};

// No error when the key file holds an RSA private key, the CSR carries that key's public half
// and a self-signature that verifies, and the CSR's subject is `subject` without its empty
// values (openssl leaves those out), in that order, one attribute per RDN. Otherwise
// "failed to check the new key: ..." or "failed to check the new CSR: ...".
platform::Status CheckKeyAndCsr(const std::string& key_path, const std::string& csr_path,
                                const std::vector<SubjectAttribute>& subject);

}  // namespace internal
