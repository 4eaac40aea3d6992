// The "@revoked" lines of a known_hosts file, which libssh does not look at.
#include <libssh/libssh.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/helper/openssl_util.h"
#include "internal/helper/ssh.h"
#include "platform/text.h"

namespace internal {

namespace {

// Splits on runs of spaces and tabs without producing empty fields, so "a\t b " gives "a" and "b".
std::vector<std::string_view> splitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// Shell-style wildcards: "*" any run of characters, "?" one character.
bool wildcardMatch(std::string_view pattern, std::string_view text) {
  // Greedy matching that backtracks to the last star: star is the pattern index of the last '*',
  // and resume is how far into the text that star has swallowed.
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch after a star, the star swallows one more character and matching retries just
      // after it. For example, "a*c" against "abbc": the star matches "", then "b", then "bb",
      // until the 'c' lines up.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// "|1|<salt>|<hash>": the HMAC-SHA1 of the name, keyed with the salt.
bool hashedMatch(std::string_view entry, std::string_view name) {
  // Drops the "|1|" prefix, which the caller has checked; what remains is salt|hash, both in
  // base64.
  entry.remove_prefix(3);
  size_t bar = entry.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = openssl::DecodeBase64(entry.substr(0, bar));
  auto want = openssl::DecodeBase64(entry.substr(bar + 1));
  // An entry with an empty or undecodable salt or hash matches no name.
  if (!salt || !want || salt->empty() || want->empty()) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha1(), salt->data(), static_cast<int>(salt->size()),
           reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest, &len) == nullptr) {
    return false;
  }
  // Equal only when the HMAC has the same length and bytes as the listed hash.
  return std::string_view(reinterpret_cast<const char*>(digest), len) == *want;
}

// The host field of a line: a hashed name, or a comma-separated list of patterns where a
// matching negated pattern ("!pattern") vetoes the line.
bool hostFieldMatches(std::string_view field, std::string_view name) {
  // A hashed field stands for exactly one name and holds no patterns.
  if (field.starts_with("|1|")) return hashedMatch(field, name);
  bool matched = false;
  while (!field.empty()) {
    size_t comma = field.find(',');
    std::string_view pattern = field.substr(0, comma);
    field.remove_prefix(comma == std::string_view::npos ? field.size() : comma + 1);
    bool negated = pattern.starts_with('!');
    if (negated) pattern.remove_prefix(1);
    // Patterns are lowered to meet the name, which the caller lowered, so letter case never
    // matters. A negated match returns at once, so "!x,*" and "*,!x" both veto x.
    if (!wildcardMatch(platform::ToLower(pattern), name)) continue;
    if (negated) return false;
    matched = true;
  }
  return matched;
}

// Decodes the listed key using the type named on the line and compares only the public parts. A
// key that does not decode counts as a different key.
bool sameKey(std::string_view type, std::string_view base64, ssh_key key) {
  ssh_key raw = nullptr;
  const std::string b64(base64);
  if (ssh_pki_import_pubkey_base64(b64.c_str(), ssh_key_type_from_name(std::string(type).c_str()), &raw) !=
      SSH_OK) {
    return false;
  }
  SSHKey listed(raw);
  return ssh_key_cmp(listed.get(), key, SSH_KEY_CMP_PUBLIC) == 0;
}

}  // namespace

// Scans line by line, tolerating CRLF endings. A line needs at least marker, hosts, type and key;
// any further words, such as a comment, are ignored.
bool IsRevokedHostKey(std::string_view known_hosts, std::string_view lookup_name, ssh_key_struct* key) {
  const std::string name = platform::ToLower(lookup_name);
  while (!known_hosts.empty()) {
    size_t nl = known_hosts.find('\n');
    std::string_view line = known_hosts.substr(0, nl);
    known_hosts.remove_prefix(nl == std::string_view::npos ? known_hosts.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    std::vector<std::string_view> f = splitFields(line);
    // Only "@revoked" as the first field counts, so plain entries, other markers and lines
    // starting with '#' drop out here.
    if (f.size() < 4 || f[0] != "@revoked") continue;
    if (hostFieldMatches(f[1], name) && sameKey(f[2], f[3], key)) return true;
  }
  return false;
}

}  // namespace internal
