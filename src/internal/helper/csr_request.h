// What `new` asks openssl for: the key, the subject and the subject alternative names. The check
// after openssl (csr_check.h) holds the files it wrote to the same request.
#pragma once

#include <cstdint>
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

enum class KeyType { kRsa, kEc };

struct KeySpec {
  KeyType type = KeyType::kRsa;
  std::int64_t rsa_bits = 2048;  // for rsa
  std::string curve;             // for ec: "P-256" or "P-384"
};

// The key of `--key-type` ("rsa" or "ec"), `--curve` (used for ec only) and `--key-size` (used for
// rsa only). Fails with "unsupported key type "x": use rsa or ec" or "unsupported curve "x": use
// P-256 or P-384".
platform::Result<KeySpec> ParseKeySpec(std::string_view type, std::string_view curve, std::int64_t rsa_bits);

// The argument of "-newkey" and what follows it: "rsa:2048", or "ec" "-pkeyopt"
// "ec_paramgen_curve:P-256".
std::vector<std::string> NewKeyArguments(const KeySpec& key);

struct SubjectAltName {
  enum class Kind { kDns, kIp };
  Kind kind = Kind::kDns;
  std::string text;     // the DNS name, or the address as written
  std::string address;  // ip only: the 4 or 16 bytes of the address
};

// "IP:" followed by an IPv4 or IPv6 address gives an address; anything else is a DNS name, which
// may hold only ASCII letters, digits, "-", ".", "_" and "*" (a wildcard). Fails with "invalid
// subject alternative name "x": ...".
platform::Result<SubjectAltName> ParseSubjectAltName(std::string_view text);

// The names for a CSR of common name `cn` with the `--san` values `extra`: the common name first
// (an address when it is one, else a DNS name), then the others in order, each only once (an address once
// in whatever form it is written). Fails
// as ParseSubjectAltName does, for the common name too.
platform::Result<std::vector<SubjectAltName>> AltNamesFor(std::string_view cn,
                                                          const std::vector<std::string>& extra);

// The value of openssl's "-addext" for the names: "subjectAltName=DNS:a,IP:192.0.2.1".
std::string AltNameExtension(const std::vector<SubjectAltName>& names);

struct CsrRequest {
  KeySpec key;
  std::vector<SubjectAttribute> subject;
  std::vector<SubjectAltName> alt_names;  // empty: none asked for, and none looked at
};

}  // namespace internal
