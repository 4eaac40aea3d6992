/*
 * Parses and formats the key and subject-alternative-name parts of a CSR request. ParseKeySpec
 * checks the key type and curve, and NewKeyArguments turns the result into openssl -newkey
 * arguments. ParseSubjectAltName sorts a text into an IP address with its raw bytes, or into a DNS
 * name made only of allowed characters. AltNamesFor builds the deduplicated list starting from the
 * common name, and AltNameExtension writes that list back as openssl's -addext value. The
 * functions share no state.
 */
#include "internal/helper/csr_request.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "platform/text.h"

namespace internal {

namespace {

// The only curves ParseKeySpec accepts, passed as written to ec_paramgen_curve.
constexpr std::array<std::string_view, 2> kCurves = {"P-256", "P-384"};

// Plain ASCII only, so every byte of a multi-byte UTF-8 character is refused.
bool isDnsCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '*';
}

// The bytes of an IPv4 or IPv6 address in text form, or nothing.
std::optional<std::string> addressBytes(const std::string& text) {
  // 16 bytes fits either family. inet_pton returns 1 only for a complete address, so "192.0.2"
  // fails both tries.
  unsigned char buf[16];
  if (::inet_pton(AF_INET, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (::inet_pton(AF_INET6, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return std::nullopt;
}

platform::Error invalid(std::string_view text, std::string_view why) {
  return platform::Errorf("invalid subject alternative name {}: {}", platform::Quote(text), why);
}

}  // namespace

// rsa_bits is kept as given, without any check. The curve is looked at only for ec, so "rsa" with
// "P-521" succeeds. Matching is case-sensitive, so "RSA" fails.
platform::Result<KeySpec> ParseKeySpec(std::string_view type, std::string_view curve, std::int64_t rsa_bits) {
  if (type == "rsa") return KeySpec{.type = KeyType::kRsa, .rsa_bits = rsa_bits};
  if (type != "ec")
    return platform::Fail(platform::Errorf("unsupported key type {}: use rsa or ec", platform::Quote(type)));
  if (std::find(kCurves.begin(), kCurves.end(), curve) == kCurves.end()) {
    return platform::Fail(
        platform::Errorf("unsupported curve {}: use P-256 or P-384", platform::Quote(curve)));
  }
  return KeySpec{.type = KeyType::kEc, .curve = std::string(curve)};
}

std::vector<std::string> NewKeyArguments(const KeySpec& key) {
  // For example, rsa_bits 4096 gives the single argument "rsa:4096".
  if (key.type == KeyType::kRsa) return {fmt::format("rsa:{}", key.rsa_bits)};
  return {"ec", "-pkeyopt", "ec_paramgen_curve:" + key.curve};
}

platform::Result<SubjectAltName> ParseSubjectAltName(std::string_view text) {
  if (text.starts_with("IP:")) {
    std::string address(text.substr(3));
    // inet_pton would stop at a NUL byte and take the address before it.
    auto bytes = address.find('\0') == std::string::npos ? addressBytes(address) : std::nullopt;
    if (!bytes) return platform::Fail(invalid(text, "not an IPv4 or IPv6 address after \"IP:\""));
    // text keeps the address as written, so AltNameExtension reproduces the user's form; address
    // holds the bytes used for comparison.
    return SubjectAltName{
        .kind = SubjectAltName::Kind::kIp, .text = std::move(address), .address = std::move(*bytes)};
  }
  // A "," would start another name in openssl's list, a blank or a control character is no part
  // of any name.
  if (text.empty() || !std::all_of(text.begin(), text.end(), isDnsCharacter)) {
    return platform::Fail(invalid(text,
                                  "a DNS name holds only letters, digits and \"-._*\"; an address is "
                                  "written IP:ADDRESS"));
  }
  return SubjectAltName{.kind = SubjectAltName::Kind::kDns, .text = std::string(text)};
}

platform::Result<std::vector<SubjectAltName>> AltNamesFor(std::string_view cn,
                                                          const std::vector<std::string>& extra) {
  std::vector<SubjectAltName> names;
  // Keeps the first occurrence of each name. DNS names are equal only when their texts match
  // exactly, and addresses when their bytes match, so "::1" and "0:0::1" collapse to one. A DNS
  // name never equals an address.
  auto add = [&](const SubjectAltName& n) {
    auto same = [&](const SubjectAltName& m) {
      return m.kind == n.kind &&
             (n.kind == SubjectAltName::Kind::kIp ? m.address == n.address : m.text == n.text);
    };
    if (std::none_of(names.begin(), names.end(), same)) names.push_back(n);
  };
  // A common name that is an address stands for that address.
  if (auto bytes = cn.find('\0') == std::string_view::npos ? addressBytes(std::string(cn)) : std::nullopt) {
    add({.kind = SubjectAltName::Kind::kIp, .text = std::string(cn), .address = std::move(*bytes)});
  } else {
    auto first = ParseSubjectAltName(cn);
    // A common name that is no address must parse as a DNS name, so "IP:..." as a common name is
    // refused too.
    if (!first || first->kind != SubjectAltName::Kind::kDns) {
      return platform::Fail(invalid(cn, "the common name, which comes first, is no DNS name"));
    }
    add(*first);
  }
  for (const std::string& text : extra) {
    auto name = ParseSubjectAltName(text);
    // The first bad extra name fails the whole list with its own error.
    if (!name) return platform::Fail(name.error());
    add(*name);
  }
  return names;
}

// Names are joined as they are and rely on ParseSubjectAltName admitting no ",". An empty list
// gives just "subjectAltName=".
std::string AltNameExtension(const std::vector<SubjectAltName>& names) {
  std::string out = "subjectAltName=";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    out += names[i].kind == SubjectAltName::Kind::kIp ? "IP:" : "DNS:";
    out += names[i].text;
  }
  return out;
}

}  // namespace internal
