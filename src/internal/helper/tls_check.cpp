/*
 * Fetches the leaf certificate a TLS server presents and compares its DER bytes with an expected
 * certificate, and reads certificates from PEM text into the same CertificateInfo form.
 * FetchServedCertificate dials TCP, runs a non-blocking OpenSSL client handshake without
 * verification, and waits on the socket through awaitSocket until one deadline.
 * CheckServedCertificate calls it repeatedly, 200 ms apart, until the served certificate matches,
 * its patience runs out or an interrupt is recorded. Fingerprints are the SHA-256 of the DER as
 * upper-case, colon-separated hex pairs.
 */
#include "internal/helper/tls_check.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "internal/helper/dial.h"
#include "internal/helper/openssl_util.h"
#include "platform/interrupt.h"
#include "platform/os.h"
#include "platform/text.h"

namespace internal {

namespace {

using Clock = std::chrono::steady_clock;

// Deleters that let unique_ptr free the context and the connection with OpenSSL's own free
// functions.
struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// How long a server that does not answer at all is asked again.
constexpr std::chrono::seconds kUnreachablePatience{3};

// A certificate file is never read beyond this size.
constexpr size_t kMaxCertificateBytes = size_t{1} << 20;

// If encoding fails, der stays empty and the fingerprint is that of no bytes; not_after stays 0
// when notAfter cannot be converted. timegm reads the struct tm as UTC.
CertificateInfo describe(X509* cert) {
  CertificateInfo info;
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len > 0) {
    info.der.assign(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
    OPENSSL_free(der);
  }
  info.fingerprint = Fingerprint(info.der);
  info.subject = platform::EscapeControls(openssl::NameText(X509_get_subject_name(cert)));
  info.expires = openssl::UtcText(X509_get0_notAfter(cert));
  struct tm tm {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) == 1) info.not_after = ::timegm(&tm);
  return info;
}

// Waits until the socket is ready for what the handshake wants next; false at the deadline or
// once a signal is recorded.
bool awaitSocket(int fd, bool for_write, Clock::time_point deadline) {
  pollfd p{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  while (true) {
    if (platform::InterruptGuard::Interrupted()) return false;
    // Rounding up means a deadline 0.4 ms away still gives a 1 ms poll instead of giving up early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    // Short waits, so a recorded signal is seen soon.
    int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
    if (n > 0) return true;
    // A timeout (n == 0) or EINTR loops back to check the interrupt flag and the deadline again;
    // any other poll error ends the wait as a failure.
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  // Fetched once: EVP_sha256() makes libcrypto 3.0 look the digest up again on every call, which
  // costs more than hashing a certificate.
  static const std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> sha256(EVP_MD_fetch(nullptr, "SHA256", nullptr),
                                                                      EVP_MD_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // When the digest cannot be fetched or hashing fails, the result is an empty string, and
  // Fingerprint then yields an empty fingerprint.
  if (!sha256 || EVP_Digest(data.data(), data.size(), digest, &len, sha256.get(), nullptr) != 1) return {};
  std::string out;
  for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::string Fingerprint(std::string_view der) {
  const std::string sum = Sha256Hex(der);
  std::string out;
  // Sha256Hex yields an even number of digits, so sum[i + 1] is in range; 64 digits become 32
  // pairs joined by 31 colons, "ab12..." starting "AB:12".
  for (size_t i = 0; i < sum.size(); i += 2) {
    if (i > 0) out += ':';
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(sum[i])));
    out += static_cast<char>(std::toupper(static_cast<unsigned char>(sum[i + 1])));
  }
  return out;
}

platform::Result<CertificateInfo> ReadCertificateInfo(const std::string& path) {
  auto data = platform::ReadRegularFile(path, kMaxCertificateBytes);
  if (!data) return platform::Fail(data.error());
  // path is used only to name the source in the error message.
  return CertificateInfoOfPem(*data, path);
}

platform::Result<CertificateInfo> CertificateInfoOfPem(std::string_view pem, const std::string& path) {
  openssl::Bio bio = openssl::MemoryBio(pem);
  // A null BIO skips parsing and leads to the no-certificate error.
  openssl::Cert cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // A failed PEM read leaves errors on OpenSSL's per-thread queue; clearing them keeps them from
  // being taken as the cause of a later failure.
  ERR_clear_error();
  if (!cert) return platform::Fail(platform::Errorf("{} holds no PEM certificate", path));
  return describe(cert.get());
}

std::string EndpointText(const TlsEndpoint& endpoint) {
  // A host containing a colon is taken as an IPv6 address and bracketed: "::1" and 443 give
  // "[::1]:443".
  if (endpoint.host.find(':') != std::string::npos) return fmt::format("[{}]:{}", endpoint.host, endpoint.port);
  return fmt::format("{}:{}", endpoint.host, endpoint.port);
}

platform::Result<CertificateInfo> FetchServedCertificate(const TlsEndpoint& endpoint,
                                                         std::chrono::milliseconds timeout) {
  // One deadline covers dial and handshake: the handshake gets only what the dial left of timeout.
  const Clock::time_point deadline = Clock::now() + timeout;
  auto dialed = DialTCP(endpoint.host, std::to_string(endpoint.port), timeout);
  if (!dialed) return platform::Fail(dialed.error());
  const int fd = dialed->fd.get();

  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return platform::Fail(platform::Errorf("TLS: {}", openssl::LastReason()));
  // The certificate is compared with ours, not trusted: there is nothing to verify it against.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1) return platform::Fail(platform::Errorf("TLS: {}", openssl::LastReason()));
  if (!endpoint.server_name.empty()) SSL_set_tlsext_host_name(ssl.get(), endpoint.server_name.c_str());
  // Switched to non-blocking only after dialing, so SSL_connect returns WANT_READ or WANT_WRITE
  // instead of blocking past the deadline.
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
    return platform::Fail(platform::SysError("fcntl", EndpointText(endpoint), errno));
  }
  while (true) {
    // Cleared before each attempt, so a reported reason belongs to this SSL_connect.
    ERR_clear_error();
    int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    int err = SSL_get_error(ssl.get(), rc);
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
      // SSL_ERROR_SYSCALL with an empty error queue means the peer closed the connection with no
      // OpenSSL error to report.
      std::string reason = err == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0
                               ? std::string("the server closed the connection")
                               : openssl::LastReason();
      return platform::Fail(platform::Errorf("TLS handshake with {} failed: {}", EndpointText(endpoint), reason));
    }
    // WANT_WRITE waits for writability, WANT_READ for readability; after each wake SSL_connect is
    // retried.
    if (!awaitSocket(fd, err == SSL_ERROR_WANT_WRITE, deadline)) {
      return platform::Fail(platform::Errorf("TLS handshake with {} failed: {}", EndpointText(endpoint),
                                             platform::InterruptGuard::Interrupted()
                                                 ? "interrupted"
                                                 : "no answer within the time allowed"));
    }
  }
  // With SSL_VERIFY_NONE the handshake can succeed without any certificate, so its absence is
  // checked here.
  openssl::Cert peer(SSL_get1_peer_certificate(ssl.get()));
  if (!peer) {
    return platform::Fail(platform::Errorf("TLS handshake with {} failed: the server sent no certificate",
                                           EndpointText(endpoint)));
  }
  // A polite end; what the server makes of it does not matter.
  SSL_shutdown(ssl.get());
  return describe(peer.get());
}

ServedCheck CheckServedCertificate(const TlsEndpoint& endpoint, const CertificateInfo& expected,
                                   std::chrono::milliseconds patience) {
  const Clock::time_point start = Clock::now();
  Clock::time_point give_up = start + patience;
  ServedCheck check;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - Clock::now());
    // Each attempt gets the time left, clamped to 1 to 5 seconds: with 12 s of patience the first
    // try may take 5 s, and near or past give_up a try still gets 1 s.
    auto served = FetchServedCertificate(endpoint, std::clamp(left, std::chrono::milliseconds(1000),
                                                              std::chrono::milliseconds(5000)));
    if (served) {
      check.served = std::move(*served);
      // Only the full DER bytes decide a match; subject and expiry serve messages.
      check.outcome = check.served.der == expected.der ? ServedCheck::Outcome::kMatch
                                                       : ServedCheck::Outcome::kMismatch;
    } else {
      // A failure replaces the outcome of an earlier mismatch, while served keeps that earlier
      // certificate.
      check.outcome = ServedCheck::Outcome::kUnreachable;
      check.why = served.error();
      // A server that is being restarted answers again within moments; one that never answered
      // is not waited for long.
      give_up = std::min(give_up, start + kUnreachablePatience);
    }
    // A mismatch is retried until give_up, since a reload may not have taken effect yet; after a
    // failed attempt give_up is at most 3 s after start, so with 30 s of patience a refusing
    // server is given up on after about 3 s.
    if (check.outcome == ServedCheck::Outcome::kMatch || Clock::now() >= give_up ||
        platform::InterruptGuard::Interrupted()) {
      return check;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

}  // namespace internal
