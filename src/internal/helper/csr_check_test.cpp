/*
 * Tests CheckKeyAndCsr against keys and CSRs that the real openssl command writes into a temporary
 * directory shared by the whole suite. SetUpTestSuite writes the config files and the RSA and EC
 * keys once. Each test then has csr() run `openssl req` and check() turn the Status into an empty
 * string or the error message, so expectations compare plain strings. RefusesEveryDamagedFile
 * round-trips a good CSR and key through der() and pem(), cutting or changing each byte, and
 * expects every variant to be refused. The suite needs an openssl binary on PATH or at
 * /usr/bin/openssl.
 */
#include "internal/helper/csr_check.h"

#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/harness.h"

using namespace testing_support;

namespace {

using Subject = std::vector<internal::SubjectAttribute>;

// The subject asked for, and the -subj text openssl is given for it. The empty ST value is absent
// from kSubj because the check leaves empty values out. The "+" in the O value is escaped with a
// backslash so that openssl takes it as part of the value.
const Subject kSubject = {{"C", "US"},
                          {"ST", ""},
                          {"L", "SF"},
                          {"O", "Acme + Co"},
                          {"OU", "IT"},
                          {"CN", "shop.example.com"},
                          {"emailAddress", "a@b.cd"}};
const std::string kSubj = "/C=US/L=SF/O=Acme \\+ Co/OU=IT/CN=shop.example.com/emailAddress=a@b.cd";

// Key and CSRs made by the real openssl, once for all tests.
class CsrCheck : public ::testing::Test {
 protected:
  // Runs once before all tests; dir_ lives until TearDownTestSuite. Each string_mask gets its own
  // config with prompt = no and an empty [ dn ] section, so the subject comes only from -subj and
  // the mask chooses the string types openssl writes.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    for (std::string mask : {"utf8only", "pkix", "nombstr"}) {
      WriteFile(*dir_ / (mask + ".conf"),
                "[ req ]\ndistinguished_name = dn\nprompt = no\nstring_mask = " + mask + "\n[ dn ]\n");
    }
    // key.pem and other.pem are two distinct RSA keys; other.pem is only used to make a CSR whose
    // public key does not match key.pem.
    ASSERT_EQ(openssl({"genrsa", "-out", key(), "1024"}).status, 0);
    ASSERT_EQ(openssl({"genrsa", "-out", *dir_ / "other.pem", "1024"}).status, 0);
    // One EC key per curve ParseKeySpec accepts, named P-256.pem and P-384.pem.
    for (const char* curve : {"P-256", "P-384"}) {
      ASSERT_EQ(openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", std::string("ec_paramgen_curve:") + curve,
                         "-out", *dir_ / (std::string(curve) + ".pem")})
                    .status,
                0);
    }
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Runs the openssl found on PATH, else /usr/bin/openssl, and returns its exit status and output.
  static RunResult openssl(std::vector<std::string> args) {
    RunOptions o;
    o.program = platform::LookPath("openssl").value_or("/usr/bin/openssl");
    o.args = std::move(args);
    return testing_support::Run(o);
  }
  static std::string key() { return *dir_ / "key.pem"; }
  // A CSR for `key_file` with the given subject text and openssl req options.
  static std::string csr(const std::string& name, const std::string& subj,
                         std::vector<std::string> extra = {}, const std::string& key_file = key(),
                         const std::string& mask = "utf8only") {
    // A later call with the same name overwrites the file, so ComparesTheSubjectValueByValue can
    // reuse subject.csr for each case in turn.
    const std::string path = *dir_ / name;
    std::vector<std::string> args = {"req", "-new",  "-key", key_file,  "-out",
                                     path,  "-subj", subj,   "-config", *dir_ / (mask + ".conf")};
    // extra comes after -config, so -addext, -utf8, -multivalue-rdn or a digest option is added to
    // the fixed arguments.
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = openssl(args);
    // EXPECT rather than ASSERT: a failed run is reported with openssl's output and the path is
    // still returned, so the check that follows also fails.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return path;
  }
  // For tests that care only about the subject: the request keeps KeySpec's RSA default and has no
  // alternative names, so none are looked at.
  static std::string check(const std::string& key_file, const std::string& csr_file,
                           const Subject& subject = kSubject) {
    return check(key_file, csr_file, internal::CsrRequest{.subject = subject});
  }
  static std::string check(const std::string& key_file, const std::string& csr_file,
                           const internal::CsrRequest& request) {
    auto s = internal::CheckKeyAndCsr(key_file, csr_file, request);
    // An empty string means the files were accepted; otherwise tests compare the exact error
    // message.
    return s ? "" : s.error().message();
  }
  // The DER inside a CSR's or a key's PEM file.
  static std::string der(const std::string& command, const std::string& pem_file) {
    // The DER is written beside the PEM as <pem>.der; `command` is req for a CSR and pkey for a
    // key.
    const std::string out = pem_file + ".der";
    EXPECT_EQ(openssl({command, "-in", pem_file, "-outform", "DER", "-out", out}).status, 0);
    return ReadFileOr(out);
  }
  // Wraps bytes as a PEM block of the given type. EVP_EncodeBlock writes 4 characters per 3 input
  // bytes plus a NUL, so the buffer is 4*ceil(n/3)+1 long: 10 bytes give 16 characters in a
  // 17-byte buffer. The resize to the returned count drops the NUL.
  static std::string pem(const std::string& type, std::string_view bytes) {
    std::string b64(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    b64.resize(static_cast<size_t>(n));
    std::string out = "-----BEGIN " + type + "-----\n";
    // PEM bodies are split into lines of 64 base64 characters.
    for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    return out + "-----END " + type + "-----\n";
  }

  // Shared by every test of the suite; created in SetUpTestSuite and deleted in TearDownTestSuite.
  static TempDir* dir_;
};
TempDir* CsrCheck::dir_ = nullptr;

// Every digest given to openssl req must be accepted, and so must the key in traditional PKCS#1
// form as well as PKCS#8.
TEST_F(CsrCheck, AcceptsWhatOpensslReqWritesWithAnyDigestAndKeyForm) {
  // SHA-2 is checked by our own code, anything else by libcrypto's generic path.
  for (const char* digest : {"-sha256", "-sha384", "-sha512", "-sha1", "-sha3-256"}) {
    SCOPED_TRACE(digest);
    EXPECT_EQ(check(key(), csr(std::string("req") + digest, kSubj, {digest})), "");
  }
  const std::string pkcs1 = *dir_ / "key-pkcs1.pem";
  // -traditional makes openssl rsa write PKCS#1. The assert that follows confirms the file has
  // that header, so the check really tests that form.
  ASSERT_EQ(openssl({"rsa", "-in", key(), "-out", pkcs1, "-traditional"}).status, 0);
  ASSERT_NE(ReadFileOr(pkcs1).find("BEGIN RSA PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(check(pkcs1, csr("req", kSubj)), "");
}

// Each case has openssl write a CSR from a -subj text and compares it with a wanted subject. The
// four accepted cases give the same input bytes through -utf8 or through the pkix and nombstr
// masks, which make openssl choose other string types. The check therefore has to compare values,
// not raw encodings.
TEST_F(CsrCheck, ComparesTheSubjectValueByValue) {
  const Subject latin = {{"O", "\xc3\x84pfel"}};
  struct Case {
    const char* name;
    std::string subj;
    std::vector<std::string> extra;
    Subject want;
    bool ok;
    // Defaults to utf8only, so only the cases that need another mask name one.
    std::string mask = "utf8only";
  };
  // Accepted cases include empty wanted values that are absent from the CSR. Rejected cases are a
  // cut value, a multi-valued RDN, and a missing, extra, reordered or retyped attribute.
  const Case cases[] = {
      {"bytes read as Latin-1", "/O=\xc3\x84pfel", {}, latin, true},
      {"bytes read as UTF-8", "/O=\xc3\x84pfel", {"-utf8"}, latin, true},
      {"BMPString", "/O=\xc3\x84pfel", {"-utf8"}, latin, true, "pkix"},
      {"T61String", "/O=\xc3\x84pfel", {}, latin, true, "nombstr"},
      {"a value cut short", "/O=Acme /OU=IT", {}, {{"O", "Acme + Co"}, {"OU", "IT"}}, false},
      // The RDN's two attributes sort (as DER sorts a SET) in the order asked for.
      {"two attributes in one RDN",
       "/O=Acme+OU=Sales",
       {"-multivalue-rdn"},
       {{"O", "Acme"}, {"OU", "Sales"}},
       false},
      {"an attribute missing", "/O=Acme", {}, {{"O", "Acme"}, {"OU", "IT"}}, false},
      {"an attribute too many", "/O=Acme/OU=IT", {}, {{"O", "Acme"}}, false},
      {"another order", "/OU=IT/O=Acme", {}, {{"O", "Acme"}, {"OU", "IT"}}, false},
      {"another type", "/L=Acme", {}, {{"O", "Acme"}}, false},
      {"empty values are left out", "/CN=x", {}, {{"C", ""}, {"CN", "x"}, {"emailAddress", ""}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case rewrites subject.csr with the default key.
    std::string message = check(key(), csr("subject.csr", c.subj, c.extra, key(), c.mask), c.want);
    if (c.ok) {
      EXPECT_EQ(message, "");
    } else {
      // Failures are matched by their prefix only.
      EXPECT_TRUE(message.starts_with("failed to check the new CSR: its subject is ")) << message;
    }
  }
}

// The key type, the curve, and the alternative names when any are asked for must match exactly.
// The alt lambda dereferences ParseSubjectAltName's result, so every text in a case must parse.
TEST_F(CsrCheck, KeyTypeAndAltNamesAreTheOnesAskedFor) {
  using internal::KeySpec;
  using internal::KeyType;
  using internal::SubjectAltName;
  const KeySpec rsa{}, p256{.type = KeyType::kEc, .curve = "P-256"},
      p384{.type = KeyType::kEc, .curve = "P-384"};
  auto alt = [](const std::vector<std::string>& texts) {
    std::vector<SubjectAltName> names;
    for (const auto& t : texts) names.push_back(*internal::ParseSubjectAltName(t));
    return names;
  };
  const std::string ec = *dir_ / "P-256.pem";
  const std::string sans =
      "subjectAltName=DNS:shop.example.com,DNS:*.shop.example.com,IP:192.0.2.1,IP:2001:db8::1";
  const std::string with_sans = csr("sans.csr", kSubj, {"-addext", sans});
  const std::string ec_csr = csr("ec.csr", kSubj, {"-addext", "subjectAltName=DNS:shop.example.com"}, ec);
  // The IPv6 address is written here as 2001:DB8:0::1 but appears in the CSR as 2001:db8::1, so
  // addresses must compare by bytes. Texts without "IP:" parse as DNS names.
  const std::vector<std::string> all = {"shop.example.com", "*.shop.example.com", "IP:192.0.2.1",
                                        "IP:2001:DB8:0::1"};
  const std::string asked = "failed to check the new CSR: its subject alternative names are ";
  struct Case {
    const char* name;
    std::string key, csr;
    KeySpec wanted;
    std::vector<std::string> alt_names;
    std::string want;
  };
  // A name mismatch quotes the names found and then the names asked for, in DNS:/IP: form. When
  // the CSR has no DNS or IP names, as in the email-only case, the found part is left out. An
  // empty alt_names list accepts whatever names the CSR holds.
  const Case cases[] = {
      {"EC key on the curve asked for", ec, ec_csr, p256, {"shop.example.com"}, ""},
      {"EC key on another curve",
       ec,
       ec_csr,
       p384,
       {},
       "failed to check the new key: the file holds no EC private key on P-384"},
      {"EC key where RSA was asked for",
       ec,
       ec_csr,
       rsa,
       {},
       "failed to check the new key: the file holds no RSA private key"},
      {"RSA key where EC was asked for",
       key(),
       with_sans,
       p256,
       {},
       "failed to check the new key: the file holds no EC private key on P-256"},
      {"every name, an address written otherwise", key(), with_sans, rsa, all, ""},
      {"names the configuration adds, none asked for", key(), with_sans, rsa, {}, ""},
      {"a name missing",
       key(),
       with_sans,
       rsa,
       {"shop.example.com", "IP:192.0.2.1"},
       asked + "\"DNS:shop.example.com,DNS:*.shop.example.com,IP:192.0.2.1,IP:2001:db8::1\", not the ones "
               "asked for, "
               "\"DNS:shop.example.com,IP:192.0.2.1\""},
      {"another order",
       key(),
       with_sans,
       rsa,
       {"*.shop.example.com", "shop.example.com", "IP:192.0.2.1", "IP:2001:db8::1"},
       asked + "\"DNS:shop.example.com,DNS:*.shop.example.com,IP:192.0.2.1,IP:2001:db8::1\", not the ones "
               "asked for, "
               "\"DNS:*.shop.example.com,DNS:shop.example.com,IP:192.0.2.1,IP:2001:db8::1\""},
      {"no names at all",
       key(),
       csr("plain.csr", kSubj),
       rsa,
       {"shop.example.com"},
       asked + "not the ones asked for, \"DNS:shop.example.com\""},
      {"a name of another kind",
       key(),
       csr("email.csr", kSubj, {"-addext", "subjectAltName=email:a@b.cd"}),
       rsa,
       {"shop.example.com"},
       asked + "not the ones asked for, \"DNS:shop.example.com\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check(c.key, c.csr,
                    internal::CsrRequest{.key = c.wanted, .subject = kSubject, .alt_names = alt(c.alt_names)}),
              c.want);
  }
}

// A CSR for another key, a missing key file and a device in place of the CSR are refused with
// exact messages. Every truncation and one-bit change of the CSR's DER, and every truncation of
// the key's DER, is also refused.
TEST_F(CsrCheck, RefusesEveryDamagedFile) {
  const std::string good = csr("good.csr", kSubj);
  EXPECT_EQ(check(key(), csr("other.csr", kSubj, {}, *dir_ / "other.pem")),
            "failed to check the new CSR: its public key is not the one of the new key");
  EXPECT_EQ(check(*dir_ / "missing.pem", good),
            "failed to check the new key: open " + (*dir_ / "missing.pem") + ": no such file or directory");
  // /dev/zero is refused because it is not a regular file.
  EXPECT_EQ(check(key(), "/dev/zero"), "failed to check the new CSR: open /dev/zero: not a regular file");

  // Every cut and every changed byte, in the key's and in the CSR's DER, is found.
  const std::string csr_der = der("req", good);
  const std::string key_der = der("pkey", key());
  // These size floors make sure der() produced real output, so the loops below have many bytes to
  // work on.
  ASSERT_GT(csr_der.size(), 300u);
  ASSERT_GT(key_der.size(), 600u);
  const std::string damaged = *dir_ / "damaged.pem";
  // Each pass rewrites damaged.pem twice. First it holds the first i bytes (i = 0 gives an empty
  // body), then the whole DER with the low bit of byte i flipped.
  for (size_t i = 0; i < csr_der.size(); ++i) {
    WriteFile(damaged, pem("CERTIFICATE REQUEST", csr_der.substr(0, i)));
    EXPECT_NE(check(key(), damaged), "") << "cut at " << i;
    std::string flipped = csr_der;
    flipped[i] = static_cast<char>(flipped[i] ^ 0x01);
    WriteFile(damaged, pem("CERTIFICATE REQUEST", flipped));
    EXPECT_NE(check(key(), damaged), "") << "byte " << i << " changed";
  }
  // The key is only cut, never flipped.
  for (size_t i = 0; i < key_der.size(); ++i) {
    WriteFile(damaged, pem("PRIVATE KEY", key_der.substr(0, i)));
    EXPECT_NE(check(damaged, good), "") << "cut at " << i;
  }
}

}  // namespace
