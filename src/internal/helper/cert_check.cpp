#include "internal/helper/cert_check.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/helper/openssl_util.h"
#include "platform/os.h"

namespace internal {

namespace {

using platform::Errorf;
using platform::Fail;

using openssl::Bio;
using openssl::Cert;
using openssl::OpenSslFree;
using openssl::Pkey;

// Clock skew between this machine, the CA and the server is tolerated up to this much.
constexpr std::time_t kMaxEarlyStart = std::time_t{24} * 60 * 60;

platform::Result<std::string> readLocal(const std::string& path) {
  auto data = platform::ReadRegularFile(path, kMaxCertificateFileBytes);
  if (!data) {
    if (data.error().isNotExist()) return Fail(Errorf("local file {} does not exist", path));
    return Fail(Errorf("error checking file {}: {}", path, data.error().message()));
  }
  return data;
}

// The certificates of a PEM file in file order; blocks of other types are skipped.
platform::Result<std::vector<Cert>> readCertificates(const std::string& path, std::string_view what) {
  auto data = readLocal(path);
  if (!data) return Fail(data.error());
  // Certificate files are world-readable on a server: a key in one would be exposed there.
  if (data->find("PRIVATE KEY-----") != std::string::npos) {
    return Fail(Errorf("{} {} holds a private key", what, path));
  }
  Bio bio = openssl::MemoryBio(*data);
  if (!bio) return Fail(Errorf("error checking file {}: out of memory", path));
  std::vector<Cert> certs;
  ERR_clear_error();
  while (true) {
    char* raw_name = nullptr;
    char* raw_header = nullptr;
    unsigned char* raw_data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &raw_name, &raw_header, &raw_data, &len) != 1) {
      // The normal end is "no start line": nothing but text follows the last block.
      if (ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;
      }
      return Fail(Errorf("{} {} holds a damaged PEM block: {}", what, path, openssl::LastReason()));
    }
    std::unique_ptr<char, OpenSslFree> name(raw_name);
    std::unique_ptr<char, OpenSslFree> header(raw_header);
    std::unique_ptr<unsigned char, OpenSslFree> der(raw_data);
    if (std::string_view(name.get()) != PEM_STRING_X509) continue;
    const unsigned char* p = der.get();
    Cert cert(d2i_X509(nullptr, &p, len));
    if (!cert) return Fail(Errorf("{} {} holds a damaged certificate: {}", what, path, openssl::LastReason()));
    certs.push_back(std::move(cert));
  }
  if (certs.empty()) return Fail(Errorf("{} {} holds no PEM certificate", what, path));
  return certs;
}

platform::Status checkValidity(X509* cert, const std::string& path) {
  std::time_t now = std::time(nullptr);
  std::time_t latest_start = now + kMaxEarlyStart;
  const ASN1_TIME* not_after = X509_get0_notAfter(cert);
  const ASN1_TIME* not_before = X509_get0_notBefore(cert);
  // X509_cmp_time gives 0 for a date it cannot read; that counts as outside the validity.
  if (X509_cmp_time(not_after, &now) <= 0) {
    return Fail(Errorf("certificate in {} expired on {}", path, openssl::UtcText(not_after)));
  }
  if (X509_cmp_time(not_before, &latest_start) >= 0) {
    return Fail(Errorf("certificate in {} is not valid before {}", path, openssl::UtcText(not_before)));
  }
  return {};
}

// Refuses every pass phrase request and remembers that one was made.
int refusePassphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

}  // namespace

platform::Result<Pkey> ReadPrivateKey(const std::string& path) {
  auto data = readLocal(path);
  if (!data) return Fail(data.error());
  // OpenSSL's decoders report a file without any key block only as "unsupported".
  if (data->find("PRIVATE KEY-----") == std::string::npos) {
    return Fail(Errorf("key file {} holds no PEM private key", path));
  }
  Bio bio = openssl::MemoryBio(*data);
  if (!bio) return Fail(Errorf("error checking file {}: out of memory", path));
  bool asked = false;
  ERR_clear_error();
  Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, &asked));
  if (key) {
    ERR_clear_error();
    return key;
  }
  if (asked) {
    ERR_clear_error();
    return Fail(Errorf("private key in {} is protected by a pass phrase", path));
  }
  return Fail(Errorf("key file {} holds a private key that cannot be read: {}", path, openssl::LastReason()));
}

platform::Status CheckCertificateFiles(const LocalCertificateFiles& files) {
  auto certs = readCertificates(files.cert, "certificate file");
  if (!certs) return Fail(certs.error());
  X509* leaf = certs->front().get();
  if (auto s = checkValidity(leaf, files.cert); !s) return s;

  auto key = ReadPrivateKey(files.key);
  if (!key) return Fail(key.error());
  if (EVP_PKEY_eq(X509_get0_pubkey(leaf), key->get()) != 1) {
    ERR_clear_error();
    return Fail(Errorf("private key in {} does not match the certificate in {}", files.key, files.cert));
  }

  auto chain = readCertificates(files.ca, "CA file");
  if (!chain) return Fail(chain.error());
  return {};
}

}  // namespace internal
