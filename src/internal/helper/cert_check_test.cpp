#include "internal/helper/cert_check.h"

#include <sys/stat.h>

#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/harness.h"

namespace internal {
namespace {

using testing_support::CaDate;
using testing_support::Openssl;
using testing_support::ReadFileOr;
using testing_support::TempDir;
using testing_support::WriteCaConfig;
using testing_support::WriteFile;

// A throwaway CA that signs certificates with any validity period.
class Material {
 public:
  Material() {
    WriteCaConfig(dir_.path());
    Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir_ / "ca.key", "-out",
             dir_ / "ca.pem", "-subj", "/CN=keyferry test CA", "-days", "2"});
    Openssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", dir_ / "key.pem", "-out",
             dir_ / "site.csr", "-subj", "/CN=shop.example.com"});
    Openssl(
        {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", dir_ / "other.pem"});
    Openssl({"req", "-new", "-key", dir_ / "other.pem", "-out", dir_ / "ec.csr", "-subj",
             "/CN=shop.example.com"});
  }

  std::string Path(const std::string& name) const { return dir_ / name; }
  std::string CaPem() const { return ReadFileOr(dir_ / "ca.pem"); }

  // The site's CSR (or another of the directory) signed for the period from now plus `start` to
  // now plus `end` (seconds).
  std::string Sign(std::time_t start, std::time_t end, const std::string& csr = "site.csr") const {
    Openssl({"ca", "-batch", "-config", dir_ / "ca.cnf", "-cert", dir_ / "ca.pem", "-keyfile",
             dir_ / "ca.key", "-in", dir_ / csr, "-out", dir_ / "signed.pem", "-notext", "-startdate",
             CaDate(start), "-enddate", CaDate(end)});
    return ReadFileOr(dir_ / "signed.pem");
  }

 private:
  TempDir dir_;
};

// "YYYY-MM-DD HH:MM:SS UTC" of a certificate's date as openssl prints it ("notAfter=...").
std::string printedDate(const std::string& cert_path, const std::string& field) {
  std::string out = Openssl({"x509", "-in", cert_path, "-noout", "-" + field, "-dateopt", "iso_8601"});
  out = out.substr(out.find('=') + 1);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  // iso_8601 prints "2026-12-17 05:14:30Z".
  if (!out.empty() && out.back() == 'Z') out.pop_back();
  return out + " UTC";
}

constexpr std::time_t kDay = 24 * 60 * 60;

// One CA and key for the suite: RSA key generation is slow.
const Material& material() {
  static const Material m;
  return m;
}

TEST(CheckCertificateFiles, AcceptsOnlyWhatAWebServerWouldLoad) {
  const Material& m = material();
  TempDir dir;
  const std::string cert = dir / "cert.pem", key = dir / "key.pem", ca = dir / "ca.pem";
  const std::string valid = m.Sign(-kDay, 30 * kDay);
  const std::string site_key = ReadFileOr(m.Path("key.pem"));
  const std::string expired = m.Sign(-10 * kDay, -kDay);
  const std::string later = m.Sign(2 * kDay, 30 * kDay);
  WriteFile(dir / "expired.pem", expired);
  WriteFile(dir / "later.pem", later);
  const std::string encrypted_pkcs8 =
      Openssl({"pkey", "-in", m.Path("key.pem"), "-aes-128-cbc", "-passout", "pass:secret"});
  const std::string encrypted_traditional =
      Openssl({"pkey", "-in", m.Path("key.pem"), "-traditional", "-aes128", "-passout", "pass:secret"});
  const std::string traditional = Openssl({"pkey", "-in", m.Path("key.pem"), "-traditional"});
  const std::string damaged = "-----BEGIN CERTIFICATE-----\nTUlJQ0lq\n-----END CERTIFICATE-----\n";
  const std::string ec_valid = m.Sign(-kDay, 30 * kDay, "ec.csr");
  const std::string ec_key = ReadFileOr(m.Path("other.pem"));

  struct Case {
    std::string name, cert, key, ca, want;  // want "" for success
  };
  const Case cases[] = {
      {"a signed certificate, its key and the CA", valid, site_key, m.CaPem(), ""},
      {"key in traditional form, chain after the certificate", valid + m.CaPem(), traditional, m.CaPem(), ""},
      {"start an hour ahead is clock skew", m.Sign(3600, 30 * kDay), site_key, m.CaPem(), ""},
      {"text around the blocks", "subject=...\n" + valid + "\n# end\n", site_key, "CA:\n" + m.CaPem(), ""},
      {"an EC key and its certificate", ec_valid, ec_key, m.CaPem(), ""},
      {"an RSA key for an EC certificate", ec_valid, site_key, m.CaPem(),
       "private key in " + key + " does not match the certificate in " + cert},
      {"empty placeholder certificate", "", site_key, m.CaPem(),
       "certificate file " + cert + " holds no PEM certificate"},
      {"key where the certificate belongs", site_key, site_key, m.CaPem(),
       "certificate file " + cert + " holds a private key"},
      // Readable by every user of the server once deployed.
      {"certificate file that also holds the key", valid + site_key, site_key, m.CaPem(),
       "certificate file " + cert + " holds a private key"},
      {"CA file that also holds a key", valid, site_key, m.CaPem() + site_key,
       "CA file " + ca + " holds a private key"},
      {"damaged certificate", damaged, site_key, m.CaPem(), "certificate file " + cert + " holds a damaged"},
      {"expired", expired, site_key, m.CaPem(),
       "certificate in " + cert + " expired on " + printedDate(dir / "expired.pem", "enddate")},
      {"valid only from two days ahead", later, site_key, m.CaPem(),
       "certificate in " + cert + " is not valid before " + printedDate(dir / "later.pem", "startdate")},
      {"CA first in the certificate file", m.CaPem() + valid, site_key, m.CaPem(),
       "private key in " + key + " does not match the certificate in " + cert},
      {"key of another pair", valid, ReadFileOr(m.Path("other.pem")), m.CaPem(),
       "private key in " + key + " does not match the certificate in " + cert},
      {"empty key file", valid, "", m.CaPem(), "key file " + key + " holds no PEM private key"},
      {"damaged key", valid, "-----BEGIN PRIVATE KEY-----\nTUlJ\n-----END PRIVATE KEY-----\n", m.CaPem(),
       "key file " + key + " holds a private key that cannot be read: "},
      {"encrypted PKCS#8 key", valid, encrypted_pkcs8, m.CaPem(),
       "private key in " + key + " is protected by a pass phrase"},
      {"encrypted traditional key", valid, encrypted_traditional, m.CaPem(),
       "private key in " + key + " is protected by a pass phrase"},
      {"empty placeholder CA file", valid, site_key, "", "CA file " + ca + " holds no PEM certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(cert, c.cert);
    WriteFile(key, c.key, 0600);
    WriteFile(ca, c.ca);
    auto s = CheckCertificateFiles({.ca = ca, .cert = cert, .key = key});
    if (c.want.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message().substr(0, c.want.size()), c.want) << s.error().message();
      EXPECT_EQ(s.error().message().find('\n'), std::string::npos);
    }
  }
}

TEST(CheckCertificateFiles, RefusesFilesThatAreNotSmallRegularFiles) {
  const Material& m = material();
  TempDir dir;
  const std::string fifo = dir / "fifo.pem", big = dir / "big.pem", missing = dir / "missing.pem";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  WriteFile(big, std::string(kMaxCertificateFileBytes + 1, '#'));
  const LocalCertificateFiles good{
      .ca = m.Path("ca.pem"), .cert = dir / "cert.pem", .key = m.Path("key.pem")};
  WriteFile(good.cert, m.Sign(-kDay, kDay));
  ASSERT_TRUE(CheckCertificateFiles(good).has_value());
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {fifo, "error checking file " + fifo + ": open " + fifo + ": not a regular file"},
      {"/dev/zero", "error checking file /dev/zero: open /dev/zero: not a regular file"},
      {big, "error checking file " + big + ": read " + big + ": larger than 1048576 bytes"},
      {missing, "local file " + missing + " does not exist"},
  };
  for (std::string LocalCertificateFiles::*role :
       {&LocalCertificateFiles::ca, &LocalCertificateFiles::cert, &LocalCertificateFiles::key}) {
    for (const Case& c : cases) {
      LocalCertificateFiles files = good;
      files.*role = c.path;
      SCOPED_TRACE(c.path + " as " +
                   (role == &LocalCertificateFiles::ca     ? "CA file"
                    : role == &LocalCertificateFiles::cert ? "certificate"
                                                           : "key"));
      auto s = CheckCertificateFiles(files);
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), c.want);
    }
  }
}

// Root -> intermediate -> site, as public CAs issue them, and a second root with an intermediate
// of its own that issued nothing here.
class Chain {
 public:
  Chain() {
    WriteFile(dir_ / "ext.cnf", "[ v3 ]\nbasicConstraints = critical, CA:true\nkeyUsage = keyCertSign, cRLSign\n");
    for (const char* name : {"root", "other"}) {
      Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
               dir_ / (std::string(name) + ".key"), "-out", dir_ / (std::string(name) + ".pem"), "-subj",
               std::string("/CN=") + name, "-days", "2"});
      // Both intermediates bear the same name: only the signature tells which issued the site.
      sign(std::string(name) + "-int", "/CN=intermediate", name, true);
    }
    sign("site", "/CN=shop.example.com", "root-int", false);
  }
  std::string Pem(const std::string& name) const { return ReadFileOr(dir_ / (name + ".pem")); }
  std::string Key(const std::string& name) const { return ReadFileOr(dir_ / (name + ".key")); }

 private:
  void sign(const std::string& name, const std::string& subject, const std::string& issuer, bool ca) {
    Openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             dir_ / (name + ".key"), "-out", dir_ / (name + ".csr"), "-subj", subject});
    std::vector<std::string> args = {"x509", "-req", "-in", dir_ / (name + ".csr"), "-CA", dir_ / (issuer + ".pem"),
                                     "-CAkey", dir_ / (issuer + ".key"), "-days", "2", "-out",
                                     dir_ / (name + ".pem")};
    if (ca) args.insert(args.end(), {"-extfile", dir_ / "ext.cnf", "-extensions", "v3"});
    Openssl(args);
  }
  TempDir dir_;
};

// What goes to the CA and certificate paths, and when a server that sends only its certificate
// file would give clients no chain.
TEST(CheckCertificateFiles, ChainsBetweenTheCertificateAndTheCaFile) {
  static const Chain chain;
  const std::string site = chain.Pem("site"), inter = chain.Pem("root-int"), root = chain.Pem("root");
  const std::string other_inter = chain.Pem("other-int"), other_root = chain.Pem("other");
  TempDir dir;
  const LocalCertificateFiles files{.ca = dir / "ca.pem", .cert = dir / "cert.pem", .key = dir / "key.pem"};
  WriteFile(files.key, chain.Key("site"), 0600);
  struct Case {
    std::string name, cert, ca;
    bool fullchain;
    std::string want_cert, want_ca;
    bool chain_missing;
    size_t appended, ca_from_certificate;
  };
  const Case cases[] = {
      {"the leaf alone, its intermediate in the CA file", site, inter + root, false, site, inter + root, true, 0, 0},
      {"the same with --fullchain", site, inter + root, true, site + inter, inter + root, true, 1, 0},
      {"root first in the CA file", site, root + inter, true, site + inter, root + inter, true, 1, 0},
      {"a leaf the root signed needs no chain", root, root, true, root, root, false, 0, 0},
      {"an intermediate of the same name that did not sign it", site, other_inter + other_root, true, site,
       other_inter + other_root, false, 0, 0},
      {"the chain in cert.pem, the CA file empty", site + inter, "", false, site + inter, inter, false, 0, 1},
      {"the chain and the root in cert.pem", site + inter + root, "", true, site + inter + root, inter + root, false,
       0, 2},
      {"the chain in cert.pem and the CA file", site + inter, inter + root, true, site + inter, inter + root, false, 0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(files.cert, c.cert);
    WriteFile(files.ca, c.ca);
    // The root's own key for the self-signed case.
    WriteFile(files.key, c.cert == root ? chain.Key("root") : chain.Key("site"), 0600);
    auto checked = CheckCertificateFiles(files, c.fullchain);
    ASSERT_TRUE(checked.has_value()) << checked.error().message();
    EXPECT_EQ(checked->contents[0], c.want_ca);
    EXPECT_EQ(checked->contents[1], c.want_cert);
    EXPECT_EQ(checked->contents[2], ReadFileOr(files.key));
    EXPECT_EQ(checked->chain_missing, c.chain_missing);
    EXPECT_EQ(checked->appended, c.appended);
    EXPECT_EQ(checked->ca_from_certificate, c.ca_from_certificate);
  }
  // A certificate alone still needs a CA file that holds one.
  WriteFile(files.cert, site);
  WriteFile(files.ca, "");
  auto alone = CheckCertificateFiles(files, true);
  ASSERT_FALSE(alone.has_value());
  EXPECT_EQ(alone.error().message(), "CA file " + files.ca + " holds no PEM certificate");
}

}  // namespace
}  // namespace internal
