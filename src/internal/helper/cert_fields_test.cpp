#include "internal/helper/cert_fields.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/helper/cert_check.h"
#include "internal/helper/openssl_util.h"
#include "platform/text.h"
#include "support/harness.h"

namespace internal {
namespace {

using testing_support::Openssl;
using testing_support::ReadFileOr;
using testing_support::TempDir;
using testing_support::WriteFile;

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Keys of every form the direct comparison reads and of some it leaves to libcrypto, each with
// a self-signed certificate of its own.
class Keys {
 public:
  Keys() {
    Openssl({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out", dir_ / "rsa.pem"});
    Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", dir_ / "ec.pem"});
    Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384", "-out", dir_ / "ec384.pem"});
    Openssl({"genpkey", "-algorithm", "ED25519", "-out", dir_ / "ed.pem"});
    Openssl({"genpkey", "-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:1024", "-out", dir_ / "pss.pem"});
    for (const char* k : {"rsa", "ec", "ec384", "ed", "pss"}) {
      Openssl({"req", "-x509", "-key", dir_ / (std::string(k) + ".pem"), "-out", dir_ / (std::string(k) + ".crt"),
               "-subj", "/CN=shop.example.com", "-days", "10"});
    }
  }
  std::string Path(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_;
};

const Keys& keys() {
  static const Keys k;
  return k;
}

TEST(CertificateFields, ReadsWhatOpensslPrints) {
  TempDir dir;
  const std::string cert = dir / "cert.pem";
  Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
           dir / "key.pem", "-out", cert, "-days", "40", "-utf8", "-subj",
           "/O=Müller \\+ Söhne/CN=first.example.com/CN=shop.example.com", "-addext",
           "subjectAltName=DNS:shop.example.com,DNS:*.shop.example.com,IP:192.0.2.10,IP:2001:db8::1,"
           "email:admin@example.com,URI:https://example.com/"});
  auto f = ReadCertificateFields(cert);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->common_name, "shop.example.com");
  EXPECT_EQ(f->subject, "O = \"M\xC3\xBCller + S\xC3\xB6hne\", CN = first.example.com, CN = shop.example.com");
  EXPECT_EQ(f->issuer, f->subject);
  EXPECT_EQ(f->names, (std::vector<std::string>{"DNS:shop.example.com", "DNS:*.shop.example.com", "IP:192.0.2.10",
                                                "IP:2001:db8::1", "email:admin@example.com",
                                                "URI:https://example.com/"}));
  const std::string fp = trimmed(Openssl({"x509", "-in", cert, "-noout", "-fingerprint", "-sha256"}));
  EXPECT_EQ("sha256 Fingerprint=" + f->fingerprint, fp);
  std::string end = trimmed(Openssl({"x509", "-in", cert, "-noout", "-enddate", "-dateopt", "iso_8601"}));
  end = end.substr(end.find('=') + 1);  // "2027-01-26 14:04:33Z"
  EXPECT_EQ(f->expires, end.substr(0, end.size() - 1) + " UTC");
  struct tm tm {};
  ASSERT_NE(::strptime(end.c_str(), "%Y-%m-%d %H:%M:%SZ", &tm), nullptr);
  EXPECT_EQ(f->not_after, static_cast<std::int64_t>(::timegm(&tm)));
}

TEST(CertificateFields, NoNamesWithoutTheExtensionAndNoCommonNameWithoutOne) {
  TempDir dir;
  Openssl({"req", "-x509", "-key", keys().Path("ec.pem"), "-out", dir / "c.pem", "-subj", "/O=Example",
           "-days", "1"});
  auto f = ReadCertificateFields(dir / "c.pem");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  EXPECT_EQ(f->common_name, "");
  EXPECT_EQ(f->names, std::vector<std::string>{});
  EXPECT_EQ(f->subject, "O = Example");
}

TEST(CertificateFields, RefusesWhatIsNoCertificate) {
  TempDir dir;
  const std::string path = dir / "cert.pem";
  const std::string key = ReadFileOr(keys().Path("rsa.pem"));
  struct Case {
    std::string name, content, want;
  };
  const Case cases[] = {
      {"empty", "", "certificate file " + path + " holds no PEM certificate"},
      {"a CSR", Openssl({"req", "-new", "-key", keys().Path("ec.pem"), "-subj", "/CN=x"}),
       "certificate file " + path + " holds no PEM certificate"},
      {"a key", key, "certificate file " + path + " holds a private key"},
      {"damaged", "-----BEGIN CERTIFICATE-----\nTUlJQ0lq\n-----END CERTIFICATE-----\n",
       "certificate file " + path + " holds a damaged certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.content);
    auto f = ReadCertificateFields(path);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().message(), c.want);
  }
  auto missing = ReadCertificateFields(dir / "missing.pem");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().isNotExist());
}

// Every cut of a certificate, and every byte of it changed, is read or refused without reading
// past the end (the sanitizer build watches).
TEST(CertificateFields, CutOrChangedDerIsRefusedOrRead) {
  const std::string pem = ReadFileOr(keys().Path("rsa.crt"));
  openssl::Bio bio = openssl::MemoryBio(pem);
  openssl::Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ASSERT_TRUE(cert);
  unsigned char* raw = nullptr;
  const int len = i2d_X509(cert.get(), &raw);
  ASSERT_GT(len, 0);
  const std::string der(reinterpret_cast<char*>(raw), static_cast<size_t>(len));
  OPENSSL_free(raw);
  ASSERT_TRUE(ParseCertificateDer(der).has_value());
  for (size_t cut = 0; cut < der.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto f = ParseCertificateDer(der.substr(0, cut));
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().message(), "damaged certificate");
  }
  for (size_t at = 0; at < der.size(); ++at) {
    std::string changed = der;
    changed[at] = static_cast<char>(changed[at] ^ 0xA5);
    (void)ParseCertificateDer(changed);
  }
  // Bytes after the certificate are not part of it.
  auto trailing = ParseCertificateDer(der + "\x05\x00");
  ASSERT_TRUE(trailing.has_value());
  EXPECT_EQ(trailing->fingerprint, ParseCertificateDer(der)->fingerprint);
}

// The direct comparison against libcrypto's, for every key form and certificate.
TEST(KeyMatchesCertificate, AgreesWithLibcryptoForEveryKeyForm) {
  const Keys& k = keys();
  TempDir dir;
  struct Form {
    std::string name, key_of;  // key_of: the certificate the key belongs to
    std::string pem;
  };
  const std::string ec_traditional = Openssl({"pkey", "-in", k.Path("ec.pem"), "-traditional"});
  const std::vector<Form> forms = {
      {"RSA, PKCS#8", "rsa", Openssl({"pkey", "-in", k.Path("rsa.pem")})},
      {"RSA, traditional", "rsa", Openssl({"pkey", "-in", k.Path("rsa.pem"), "-traditional"})},
      {"EC P-256, PKCS#8", "ec", Openssl({"pkey", "-in", k.Path("ec.pem")})},
      {"EC P-256, traditional", "ec", ec_traditional},
      // As `openssl ecparam -genkey` writes it.
      {"EC P-256 after its parameters", "ec", Openssl({"ecparam", "-name", "prime256v1"}) + ec_traditional},
      {"EC P-256 without the public key", "ec", Openssl({"ec", "-in", k.Path("ec.pem"), "-no_public"})},
      {"EC P-384", "ec384", Openssl({"pkey", "-in", k.Path("ec384.pem")})},
      {"Ed25519", "ed", Openssl({"pkey", "-in", k.Path("ed.pem")})},
      {"RSA-PSS", "pss", Openssl({"pkey", "-in", k.Path("pss.pem")})},
  };
  for (const Form& form : forms) {
    const std::string key = dir / "key.pem";
    WriteFile(key, form.pem, 0600);
    auto pkey = ReadPrivateKey(key);
    ASSERT_TRUE(pkey.has_value()) << form.name << ": " << pkey.error().message();
    for (const char* cert_of : {"rsa", "ec", "ec384", "ed", "pss"}) {
      SCOPED_TRACE(form.name + " against the certificate of " + cert_of);
      auto cert = ReadCertificateFields(k.Path(std::string(cert_of) + ".crt"));
      ASSERT_TRUE(cert.has_value()) << cert.error().message();
      auto match = KeyMatchesCertificate(key, *cert);
      ASSERT_TRUE(match.has_value()) << match.error().message();
      EXPECT_EQ(*match, form.key_of == cert_of);
    }
  }
}

TEST(KeyMatchesCertificate, SaysWhyAKeyCannotBeRead) {
  const Keys& k = keys();
  TempDir dir;
  const std::string key = dir / "key.pem";
  auto cert = ReadCertificateFields(k.Path("rsa.crt"));
  ASSERT_TRUE(cert.has_value());
  struct Case {
    std::string name, content, want;
  };
  const Case cases[] = {
      {"empty", "", "key file " + key + " holds no PEM private key"},
      {"a certificate", ReadFileOr(k.Path("rsa.crt")), "key file " + key + " holds no PEM private key"},
      {"PKCS#8 with a pass phrase",
       Openssl({"pkey", "-in", k.Path("rsa.pem"), "-aes-128-cbc", "-passout", "pass:secret"}),
       "private key in " + key + " is protected by a pass phrase"},
      {"traditional with a pass phrase",
       Openssl({"pkey", "-in", k.Path("rsa.pem"), "-traditional", "-aes128", "-passout", "pass:secret"}),
       "private key in " + key + " is protected by a pass phrase"},
      {"damaged", "-----BEGIN PRIVATE KEY-----\nTUlJ\n-----END PRIVATE KEY-----\n",
       "key file " + key + " holds a private key that cannot be read: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(key, c.content, 0600);
    auto match = KeyMatchesCertificate(key, *cert);
    ASSERT_FALSE(match.has_value());
    EXPECT_EQ(match.error().message().substr(0, c.want.size()), c.want);
  }
}

}  // namespace
}  // namespace internal
