/*
 * Checks IsRevokedHostKey against known_hosts text built from keys and hashed entries that the
 * real ssh-keygen produces, so the key and hash formats are exactly OpenSSH's. Each case is the
 * text of a whole file, paired with whether the server key must count as revoked under a bracketed
 * host-and-port name. A second key supplies the wrong-key case. One temporary directory holds the
 * key files and the hashing scratch file for the whole test.
 */
#include <libssh/libssh.h>

#include <string>

#include <gtest/gtest.h>

#include "internal/helper/ssh.h"
#include "support/harness.h"

namespace internal {
namespace {

// "<type> <base64>" of a fresh Ed25519 key, and the key itself.
struct PublicKey {
  std::string line;
  SSHKey key;
};

// Generates a key pair without a passphrase and keeps the first two words of the .pub file, type
// and base64, dropping the comment. The same file is imported through libssh, so the test holds
// the key as an ssh_key too.
PublicKey makeKey(const testing_support::TempDir& dir, const std::string& name) {
  testing_support::RunOptions o;
  o.program = "/usr/bin/ssh-keygen";
  o.args = {"-q", "-t", "ed25519", "-N", "", "-f", dir / name};
  if (testing_support::Run(o).status != 0) throw std::runtime_error("ssh-keygen failed");
  std::string line = testing_support::ReadFileOr(dir / (name + ".pub"));
  line = line.substr(0, line.find(' ', line.find(' ') + 1));
  ssh_key raw = nullptr;
  if (ssh_pki_import_pubkey_file((dir / (name + ".pub")).c_str(), &raw) != SSH_OK) {
    throw std::runtime_error("cannot import " + name);
  }
  return {line, SSHKey(raw)};
}

// The hashed form of a known_hosts line for the name, as ssh-keygen -H writes it.
std::string hashed(const testing_support::TempDir& dir, const std::string& line) {
  testing_support::WriteFile(dir / "to_hash", line + "\n");
  testing_support::RunOptions o;
  o.program = "/usr/bin/ssh-keygen";
  o.args = {"-H", "-f", dir / "to_hash"};
  if (testing_support::Run(o).status != 0) throw std::runtime_error("ssh-keygen -H failed");
  std::string out = testing_support::ReadFileOr(dir / "to_hash");
  return out.substr(0, out.find('\n'));
}

TEST(IsRevokedHostKey, MatchesHostsTheWayOpenSSHDoes) {
  testing_support::TempDir dir;
  const PublicKey server = makeKey(dir, "server");
  const PublicKey other = makeKey(dir, "other");
  // The non-default port makes the name bracketed, so a bare host pattern, or one with another
  // port, must not match.
  const std::string name = "[web.example.com]:2222";
  const std::string k = server.line;
  struct Case {
    std::string known_hosts;
    bool revoked;
  };
  // The negated rows show that a veto wins on either side of '*'. The final false rows cover a key
  // that is not base64, a line with too few fields, and an empty file.
  const Case cases[] = {
      {"@revoked [web.example.com]:2222 " + k + "\n", true},
      {"@revoked [WEB.Example.COM]:2222 " + k + " comment words\n", true},
      {"[web.example.com]:2222 " + k + "\n@revoked\t*\t" + k + "\r\n", true},
      {"@revoked *.example.com,[*.example.com]:* " + k + "\n", true},
      {"@revoked [web.example.co?]:2222 " + k + "\n", true},
      {"@revoked other.example.com,[web.example.com]:2222 " + k, true},
      {"@revoked " + hashed(dir, name + " " + k) + "\n", true},
      // Not this host, not this key, or not a revocation.
      {"@revoked web.example.com " + k + "\n", false},
      {"@revoked [web.example.com]:22 " + k + "\n", false},
      {"@revoked [web.example.com]:2222 " + other.line + "\n", false},
      {"@revoked " + hashed(dir, "[web.example.com]:2223 " + k) + "\n", false},
      {"@revoked *,![web.example.com]:2222 " + k + "\n", false},
      {"@revoked ![web.example.com]:2222,* " + k + "\n", false},
      {"[web.example.com]:2222 " + k + "\n", false},
      {"@cert-authority * " + k + "\n", false},
      {"# @revoked * " + k + "\n", false},
      {"@revoked * ssh-ed25519 not-base64\n@revoked *\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.known_hosts);
    EXPECT_EQ(IsRevokedHostKey(c.known_hosts, name, server.key.get()), c.revoked);
  }
}

}  // namespace
}  // namespace internal
