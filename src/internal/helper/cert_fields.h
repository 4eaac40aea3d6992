// What `status` shows of a certificate, and whether a private key belongs to it. libcrypto 3.0
// decodes a private key through its provider machinery, which costs about 1 ms (mostly lock
// traffic) on this kind of machine; the RSA and EC keys most files hold are compared instead with
// the certificate's public key as libcrypto's ASN.1 readers give both, in microseconds, so a
// thousand domain directories are shown in a fraction of a second.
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
  // The subjectPublicKeyInfo: the algorithm's NID, the curve's OID (contents) for EC, and the
  // public key (the BIT STRING's bits).
  int key_algorithm = 0;
  std::string key_parameters, public_key;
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
