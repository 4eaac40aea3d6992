#include <gtest/gtest.h>
#include <libssh/libssh.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/helper/ssh.h"
#include "support/harness.h"
#include "support/sshd.h"

namespace internal {
namespace {

using testing_support::KeyKind;
using testing_support::KeyKindName;
using testing_support::MakeClientKey;
using testing_support::ReadFileOr;
using testing_support::TempDir;

// "AAAA" is the base64 of three zero bytes: a well-formed body that holds no key.
std::string pem(std::string_view type, std::string_view headers = "", std::string_view body = "AAAA") {
  return fmt::format("-----BEGIN {0}-----\n{1}{2}\n-----END {0}-----\n", type, headers, body);
}

TEST(ClassifyPrivateKey, FirstBlockDecides) {
  struct Case {
    std::string name;
    std::string data;
    std::string want_error;  // empty: accepted
    std::string want_type;
  };
  const std::string encrypted =
      "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n";
  const std::vector<Case> cases = {
      {"empty file", "", "ssh: no key found", ""},
      {"plain text", "just some text\n", "ssh: no key found", ""},
      {"BEGIN without END", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n", "ssh: no key found", ""},
      {"END of another type", "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n",
       "ssh: no key found", ""},
      {"body that is not base64", pem("RSA PRIVATE KEY", "", "not*base64"), "ssh: no key found", ""},
      {"RSA PKCS#1", pem("RSA PRIVATE KEY"), "", "RSA PRIVATE KEY"},
      {"PKCS#8", pem("PRIVATE KEY"), "", "PRIVATE KEY"},
      {"EC SEC 1", pem("EC PRIVATE KEY"), "", "EC PRIVATE KEY"},
      {"DSA", pem("DSA PRIVATE KEY"), "", "DSA PRIVATE KEY"},
      {"OpenSSH", pem("OPENSSH PRIVATE KEY"), "", "OPENSSH PRIVATE KEY"},
      {"text around the block", "key for web\n" + pem("EC PRIVATE KEY") + "trailer\n", "", "EC PRIVATE KEY"},
      {"CRLF line ends", "-----BEGIN EC PRIVATE KEY-----\r\nAAAA\r\n-----END EC PRIVATE KEY-----\r\n", "",
       "EC PRIVATE KEY"},
      {"harmless headers", pem("RSA PRIVATE KEY", "Comment: backup\n\n"), "", "RSA PRIVATE KEY"},
      {"Proc-Type ENCRYPTED", pem("RSA PRIVATE KEY", encrypted),
       "ssh: this private key is passphrase protected", ""},
      {"Proc-Type ENCRYPTED on an EC key", pem("EC PRIVATE KEY", encrypted),
       "ssh: this private key is passphrase protected", ""},
      {"encrypted PKCS#8", pem("ENCRYPTED PRIVATE KEY"),
       "ssh: unsupported key type \"ENCRYPTED PRIVATE KEY\"", ""},
      {"certificate", pem("CERTIFICATE"), "ssh: unsupported key type \"CERTIFICATE\"", ""},
      {"certificate before the key", pem("CERTIFICATE") + pem("RSA PRIVATE KEY"),
       "ssh: unsupported key type \"CERTIFICATE\"", ""},
      {"key before a certificate", pem("RSA PRIVATE KEY") + pem("CERTIFICATE"), "", "RSA PRIVATE KEY"},
      {"malformed block skipped", "-----BEGIN RSA PRIVATE KEY-----\n" + pem("EC PRIVATE KEY"), "",
       "EC PRIVATE KEY"},
      {"type is quoted", pem("MY \"KEY\""), "ssh: unsupported key type \"MY \\\"KEY\\\"\"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ClassifyPrivateKey(c.data);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->type, c.want_type);
      EXPECT_EQ(r->bytes, std::string(3, '\0'));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.want_error);
    }
  }
}

TEST(ClassifyPrivateKey, Base64OfTheBody) {
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::string> bytes;  // nullopt: no key found
  };
  const std::string zeros(3, '\0');
  const std::vector<Case> cases = {
      {"plain", "AAAA", zeros},
      {"blanks and tabs inside a line", "AA A\tA", zeros},
      {"vertical tab and form feed inside a line", "AA\vA\fA", zeros},
      {"split over lines", "AA\nAA", zeros},
      {"one padding character", "AAE=", std::string("\0\1", 2)},
      {"two padding characters", "AQ==", "\1"},
      {"padding split by a blank", "AQ= =", "\1"},
      {"no body at all", "", ""},
      {"three padding characters", "A===", std::nullopt},
      {"padding alone", "====", std::nullopt},
      {"padding left out", "AQ", std::nullopt},
      {"a character short", "AAAAAAA", std::nullopt},
      {"data after the padding", "AQ==AAAA", std::nullopt},
      {"padding inside a group", "AA=A", std::nullopt},
      {"data after the padding on the next line", "AQ==\nAAAA", std::nullopt},
      {"a character outside the alphabet", "AA*A", std::nullopt},
      {"the URL-safe alphabet", "AA_A", std::nullopt},
      {"a dash after the data", "AAAA-", std::nullopt},
      {"a letter outside ASCII", "AA\xc3\xa4", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ClassifyPrivateKey(pem("RSA PRIVATE KEY", "", c.body));
    if (c.bytes) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->bytes, *c.bytes);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), "ssh: no key found");
    }
  }
}

// "<type> <base64>" of the public half of a loaded private key.
std::string publicLine(const SSHKey& key) {
  ssh_key pub = nullptr;
  if (ssh_pki_export_privkey_to_pubkey(key.get(), &pub) != SSH_OK) return "<no public key>";
  SSHKey owner(pub);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(pub, &b64) != SSH_OK) return "<no base64>";
  std::string line = std::string(ssh_key_type_to_char(ssh_key_type(pub))) + " " + b64;
  ssh_string_free_char(b64);
  return line;
}

TEST(ParsePrivateKey, LoadsEveryKeyForm) {
  TempDir dir;
  const KeyKind kinds[] = {KeyKind::kEd25519,  KeyKind::kEcdsa,        KeyKind::kRsa,
                           KeyKind::kRsaPkcs1, KeyKind::kRsaPkcs8,     KeyKind::kEcSec1,
                           KeyKind::kEcPkcs8,  KeyKind::kEd25519Pkcs8, KeyKind::kDsa};
  for (KeyKind kind : kinds) {
    SCOPED_TRACE(KeyKindName(kind));
    auto made = MakeClientKey(dir / "key", kind);
    auto key = parsePrivateKey(ReadFileOr(made.path));
    ASSERT_TRUE(key.has_value()) << key.error().message();
    // The public half is what the server checks against authorized_keys.
    EXPECT_EQ(publicLine(*key), made.public_line);
  }
}

TEST(ParsePrivateKey, LoadsAnEd25519KeyInVersion2Pkcs8Form) {
  // Version 2 (RFC 5958) carries the public key after the private one; libcrypto 3.0 refuses it.
  TempDir dir;
  auto made = MakeClientKey(dir / "key", KeyKind::kEd25519Pkcs8);
  auto block = ClassifyPrivateKey(ReadFileOr(made.path));
  ASSERT_TRUE(block.has_value()) << block.error().message();
  const std::string& v1 = block->bytes;  // 30 2e 02 01 00 <algorithm> 04 22 04 20 <seed>
  ASSERT_EQ(v1.size(), 48u);
  const auto* p = reinterpret_cast<const unsigned char*>(v1.data());
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(d2i_AutoPrivateKey(nullptr, &p, 48), EVP_PKEY_free);
  ASSERT_NE(pkey, nullptr);
  std::string pub(32, '\0');
  size_t pub_len = pub.size();
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(pkey.get(), reinterpret_cast<unsigned char*>(pub.data()), &pub_len), 1);
  const std::string v2 = std::string("\x30\x51\x02\x01\x01", 5) + v1.substr(5) + std::string("\x81\x21\x00", 3) + pub;

  std::string b64(4 * ((v2.size() + 2) / 3) + 1, '\0');
  b64.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                                                 reinterpret_cast<const unsigned char*>(v2.data()),
                                                 static_cast<int>(v2.size()))));
  auto key = parsePrivateKey(pem("PRIVATE KEY", "", b64));
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ(publicLine(*key), made.public_line);
}

TEST(ParsePrivateKey, HandsOnlyTheFirstBlockWithoutHeaders) {
  TempDir dir;
  auto made = MakeClientKey(dir / "key", KeyKind::kRsaPkcs1);
  std::string text = ReadFileOr(made.path);
  // A header line that is no encryption marker, and a certificate after the key.
  text.insert(text.find('\n') + 1, "Comment: deploy key\n\n");
  text += pem("CERTIFICATE");
  auto key = parsePrivateKey(text);
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ(publicLine(*key), made.public_line);
}

TEST(ParsePrivateKey, RefusesPassphraseProtectedKeys) {
  struct Case {
    KeyKind kind;
    std::string want;
  };
  const std::vector<Case> cases = {
      {KeyKind::kRsaPkcs1, "ssh: this private key is passphrase protected"},
      {KeyKind::kEcSec1, "ssh: this private key is passphrase protected"},
      {KeyKind::kDsa, "ssh: this private key is passphrase protected"},
      {KeyKind::kEd25519, "ssh: this private key is passphrase protected"},
      {KeyKind::kRsa, "ssh: this private key is passphrase protected"},
      {KeyKind::kEcPkcs8, "ssh: unsupported key type \"ENCRYPTED PRIVATE KEY\""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(KeyKindName(c.kind));
    auto made = MakeClientKey(dir / "key", c.kind, "secret phrase");
    auto key = parsePrivateKey(ReadFileOr(made.path));
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().message(), c.want);
  }
}

TEST(ParsePrivateKey, RefusesBlocksWithoutUsableKey) {
  struct Case {
    std::string name;
    std::string data;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no block", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB public key\n", "ssh: no key found"},
      {"certificate", pem("CERTIFICATE"), "ssh: unsupported key type \"CERTIFICATE\""},
      {"RSA block holding no key", pem("RSA PRIVATE KEY"),
       "ssh: invalid key data in the \"RSA PRIVATE KEY\" block"},
      {"OpenSSH block holding no key", pem("OPENSSH PRIVATE KEY"),
       "ssh: invalid key data in the \"OPENSSH PRIVATE KEY\" block"},
      // Found by fuzzing: an unknown type in the private part (ssh-ed25518) made libssh leak.
      {"OpenSSH key of an unknown type",
       "-----BEGIN OPENSSH PRIVATE KEY-----\n"
       "b3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQAAAAAAAAABAAAAMwAAAAtzc2gtZW\n"
       "QyNTUxOQAAACDmTe4GnoZFagrn8uEpkQDdTg1LhRWSRKVRKpvWTbo56wAAAJDQM2Iw0DNi\n"
       "MAAAAAtzc2gtZWQyNTUxOAACDmTe4GnoZFagrn8uEpkQDdTg1LhRWSRKVRKpvWTbo56w\n"
       "AAAECvYborVfXfmoz62MoBi2mx/wi8leWpdIdsopTa2+CioOZN3gaehkVqCufy4SmRAN1O\n"
       "DUuFFZJEpVEqm9ZNujnrAAAAB3B3Jvb3RAdm0BAgMEBQY=\n"
       "-----END OPENSSH PRIVATE KEY-----\n",
       "ssh: invalid key data in the \"OPENSSH PRIVATE KEY\" block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = parsePrivateKey(c.data);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().message(), c.want);
  }
}

}  // namespace
}  // namespace internal
