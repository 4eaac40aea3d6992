// Owners for libcrypto's objects and the few conversions every user of libcrypto here needs.
#pragma once

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace internal::openssl {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Cert = std::unique_ptr<X509, X509Free>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A read-only BIO over the bytes, which must outlive it; null when out of memory.
Bio MemoryBio(std::string_view data);

// OpenSSL's reason for its last failure, for messages; its error queue is left empty.
std::string LastReason();

// Hands each PEM block of `data` to `block(name, header, der)` in file order until it returns
// false. False when a block cannot be decoded (LastReason() then says why), true otherwise. The
// DER is wiped after each call: it may be a key's.
bool ForEachPemBlock(std::string_view data,
                     const std::function<bool(std::string_view name, std::string_view header, std::string_view der)>& block);

// The bytes of standard base64 with padding, blanks (white space) between the characters
// ignored; nullopt for text that is not such base64.
std::optional<std::string> DecodeBase64(std::string_view text);

// "2027-03-01 12:00:00 UTC", or "an unreadable date".
std::string UtcText(const ASN1_TIME* t);

// A name in the one-line form, "C = DE, O = Example, CN = shop.example.com", in UTF-8.
std::string NameText(const X509_NAME* name);

}  // namespace internal::openssl
