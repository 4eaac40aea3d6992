// What a web server serves: its leaf certificate, fetched with a TLS handshake and compared with
// the one a deployment put in place.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace internal {

// The lower-case hex SHA-256 of the bytes.
std::string Sha256Hex(std::string_view data);
// The SHA-256 of a certificate's DER as records and messages show it: "AB:CD:...".
std::string Fingerprint(std::string_view der);

// What a person needs to tell two certificates apart.
struct CertificateInfo {
  std::string der;          // the whole certificate
  std::string subject;      // in the one-line form, e.g. "CN = shop.example.com"
  std::string fingerprint;  // SHA-256 of the DER, "AB:CD:..."
  std::string expires;      // "2027-03-01 12:00:00 UTC"
  std::int64_t not_after = 0;  // the same, Unix seconds
};

// The first certificate of a PEM file: "%s holds no PEM certificate" when there is none.
platform::Result<CertificateInfo> ReadCertificateInfo(const std::string& path);
// The same for the text of such a file, read from `path`.
platform::Result<CertificateInfo> CertificateInfoOfPem(std::string_view pem, const std::string& path);

// Where the served certificate is asked for.
struct TlsEndpoint {
  std::string host;         // empty: the local system
  int port = 443;
  std::string server_name;  // sent as SNI
};
// "host:port", with an IPv6 address in brackets.
std::string EndpointText(const TlsEndpoint& endpoint);

// The leaf certificate the server presents. The chain is not verified: it is compared, not
// trusted. Fails with the reason ("dial tcp ...: connection refused", "TLS handshake failed: ...")
// when nothing answers within `timeout` or no certificate comes.
platform::Result<CertificateInfo> FetchServedCertificate(const TlsEndpoint& endpoint,
                                                         std::chrono::milliseconds timeout);

// The served certificate compared with `expected`.
struct ServedCheck {
  enum class Outcome { kMatch, kMismatch, kUnreachable } outcome = Outcome::kUnreachable;
  CertificateInfo served;   // kMatch, kMismatch
  platform::Error why;      // kUnreachable
};
// Asks until the server serves `expected` or `patience` has passed (a reload takes effect in the
// background), then tells what it served last.
ServedCheck CheckServedCertificate(const TlsEndpoint& endpoint, const CertificateInfo& expected,
                                   std::chrono::milliseconds patience);

}  // namespace internal
