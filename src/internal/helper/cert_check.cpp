#include "internal/helper/cert_check.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/helper/openssl_util.h"
#include "platform/os.h"

namespace internal {

namespace {

using platform::Errorf;
using platform::Fail;
using platform::Wrapf;

using openssl::Bio;
using openssl::Cert;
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

// The certificates of a PEM file's text in file order; blocks of other types are skipped. None is
// an error unless `may_be_empty`.
platform::Result<std::vector<Cert>> readCertificates(const std::string& data, const std::string& path,
                                                    std::string_view what, bool may_be_empty = false) {
  // Certificate files are world-readable on a server: a key in one would be exposed there.
  if (data.find("PRIVATE KEY-----") != std::string::npos) {
    return Fail(Errorf("{} {} holds a private key", what, path));
  }
  std::vector<Cert> certs;
  std::optional<platform::Error> bad;
  const bool read = openssl::ForEachPemBlock(data, [&](std::string_view name, std::string_view, std::string_view der) {
    if (name != PEM_STRING_X509) return true;
    auto p = reinterpret_cast<const unsigned char*>(der.data());
    Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) {
      bad = Errorf("{} {} holds a damaged certificate: {}", what, path, openssl::LastReason());
      return false;
    }
    certs.push_back(std::move(cert));
    return true;
  });
  if (bad) return Fail(*bad);
  if (!read) return Fail(Errorf("{} {} holds a damaged PEM block: {}", what, path, openssl::LastReason()));
  if (certs.empty() && !may_be_empty) return Fail(Errorf("{} {} holds no PEM certificate", what, path));
  return certs;
}

// Whether `issuer` issued `cert`: the names agree and its key made the signature.
bool issued(X509* issuer, X509* cert) {
  const bool yes = X509_check_issued(issuer, cert) == X509_V_OK && X509_verify(cert, X509_get0_pubkey(issuer)) == 1;
  ERR_clear_error();
  return yes;
}

// The intermediates among `pool` from the issuer of `cert` up to, not including, a self-signed
// root, in that order: what a server sends after its certificate.
std::vector<X509*> intermediatesOf(X509* cert, const std::vector<Cert>& pool) {
  std::vector<X509*> path;
  X509* current = cert;
  // Each step takes a new certificate of the pool, so a loop of cross-signed ones ends.
  while (path.size() < pool.size()) {
    auto next = std::find_if(pool.begin(), pool.end(), [&](const Cert& c) {
      return c.get() != current && std::find(path.begin(), path.end(), c.get()) == path.end() &&
             issued(c.get(), current);
    });
    if (next == pool.end() || issued(next->get(), next->get())) break;
    path.push_back(next->get());
    current = next->get();
  }
  return path;
}

// The certificates in PEM, one after the other.
platform::Result<std::string> pemText(const std::vector<X509*>& certs) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio) return Fail(Errorf("out of memory"));
  for (X509* c : certs) {
    if (PEM_write_bio_X509(bio.get(), c) != 1) return Fail(Errorf("cannot write a certificate: {}", openssl::LastReason()));
  }
  char* text = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &text);
  return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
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

platform::Result<Pkey> privateKeyOf(const std::string& data, const std::string& path) {
  // OpenSSL's decoders report a file without any key block only as "unsupported".
  if (data.find("PRIVATE KEY-----") == std::string::npos) {
    return Fail(Errorf("key file {} holds no PEM private key", path));
  }
  Bio bio = openssl::MemoryBio(data);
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

}  // namespace

platform::Result<Pkey> ReadPrivateKey(const std::string& path) {
  auto data = readLocal(path);
  if (!data) return Fail(data.error());
  return privateKeyOf(*data, path);
}

platform::Result<CheckedFiles> CheckCertificateFiles(const LocalCertificateFiles& files, bool fullchain) {
  CheckedFiles out;
  auto cert_data = readLocal(files.cert);
  if (!cert_data) return Fail(cert_data.error());
  auto certs = readCertificates(*cert_data, files.cert, "certificate file");
  if (!certs) return Fail(certs.error());
  X509* leaf = certs->front().get();
  if (auto s = checkValidity(leaf, files.cert); !s) return Fail(s.error());

  auto key_data = readLocal(files.key);
  if (!key_data) return Fail(key_data.error());
  auto key = privateKeyOf(*key_data, files.key);
  if (!key) return Fail(key.error());
  if (EVP_PKEY_eq(X509_get0_pubkey(leaf), key->get()) != 1) {
    ERR_clear_error();
    return Fail(Errorf("private key in {} does not match the certificate in {}", files.key, files.cert));
  }

  auto ca_data = readLocal(files.ca);
  if (!ca_data) return Fail(ca_data.error());
  auto chain = readCertificates(*ca_data, files.ca, "CA file", certs->size() > 1);
  if (!chain) return Fail(chain.error());
  out.contents[0] = std::move(*ca_data);
  if (chain->empty()) {
    // A full chain in the certificate file beside the empty CA file `new` leaves: the CA path,
    // which some servers read, gets the chain.
    std::vector<X509*> rest;
    for (size_t i = 1; i < certs->size(); ++i) rest.push_back((*certs)[i].get());
    auto text = pemText(rest);
    if (!text) return Fail(Wrapf(text.error(), "error checking file {}: {}", files.cert));
    out.contents[0] = std::move(*text);
    out.ca_from_certificate = rest.size();
  }
  out.contents[1] = std::move(*cert_data);
  if (certs->size() == 1) {
    const std::vector<X509*> intermediates = intermediatesOf(leaf, *chain);
    out.chain_missing = !intermediates.empty();
    if (fullchain && !intermediates.empty()) {
      auto text = pemText(intermediates);
      if (!text) return Fail(Wrapf(text.error(), "error checking file {}: {}", files.ca));
      if (!out.contents[1].empty() && out.contents[1].back() != '\n') out.contents[1] += '\n';
      out.contents[1] += *text;
      out.appended = intermediates.size();
    }
  }
  out.contents[2] = std::move(*key_data);
  return out;
}

}  // namespace internal
