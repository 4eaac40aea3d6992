// What `status` shows of a certificate, and whether a private key belongs to it, read from the
// DER itself. libcrypto 3.0 decodes every certificate's and key's public key through its provider
// machinery, which costs about 1 ms a certificate and 4 ms a key on this kind of machine (mostly
// lock traffic); reading the few fields needed takes tens of microseconds, so a thousand domain
// directories are shown in a fraction of a second.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"

namespace internal {

struct CertificateFields {
  std::string fingerprint;         // SHA-256 of the DER, "AB:CD:..."
  std::string subject;             // one-line form, "CN = shop.example.com"
  std::string issuer;              // the same form
  std::string common_name;         // the subject's (last) CN, as UTF-8; empty without one
  std::vector<std::string> names;  // subject alternative names: "DNS:...", "IP:...", "email:...", "URI:..."
  std::string expires;             // "2027-03-01 12:00:00 UTC"
  std::int64_t not_after = 0;      // the same, Unix seconds
  // The subjectPublicKeyInfo: the algorithm's OID (contents), its parameters (whole DER, for EC
  // the curve's OID; may be empty) and the public key (the BIT STRING's contents).
  std::string key_algorithm, key_parameters, public_key;
  std::string der;
};

// The first certificate of a PEM file (at most kMaxCertificateFileBytes). Fails with the read
// error or "certificate file <path> holds no PEM certificate", "... holds a damaged
// certificate" or "... holds a private key".
platform::Result<CertificateFields> ReadCertificateFields(const std::string& path);

// The fields of one DER certificate; fails with "damaged certificate" when it is not one.
platform::Result<CertificateFields> ParseCertificateDer(std::string der);

// Whether the private key in the file holds the public key of the certificate. RSA and EC keys
// (PKCS#8, or the older RSA and EC forms) are compared field by field; any other key is read by
// libcrypto. Fails with the words of CheckCertificateFiles for a key that cannot be read ("private
// key in <path> is protected by a pass phrase", "key file <path> holds no PEM private key", ...).
platform::Result<bool> KeyMatchesCertificate(const std::string& key_path, const CertificateFields& cert);

}  // namespace internal
