/*
 * Small wrappers over libcrypto: reading memory as a BIO, walking PEM blocks, decoding base64, and
 * turning certificate times and names into text. After a failure, OpenSSL's error queue holds the
 * reason. LastReason reads that reason once and clears the queue, so a later message does not pick
 * up a stale error.
 */
#include "internal/helper/openssl_util.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <climits>
#include <ctime>

#include <fmt/format.h>

namespace internal::openssl {

Bio MemoryBio(std::string_view data) {
  // BIO_new_mem_buf reads the caller's bytes in place without copying them, which is why they must
  // outlive the BIO.
  return Bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
}

std::string LastReason() {
  // Peeks at the most recent error rather than popping the oldest; code 0 means the queue was
  // empty.
  unsigned long code = ERR_peek_last_error();
  const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : "unknown error";
}

bool ForEachPemBlock(std::string_view data,
                     const std::function<bool(std::string_view name, std::string_view header, std::string_view der)>& block) {
  Bio bio = MemoryBio(data);
  if (!bio) return false;
  // Cleared first so that the end-of-data check below sees only errors raised by this loop's
  // reads.
  ERR_clear_error();
  while (true) {
    char* raw_name = nullptr;
    char* raw_header = nullptr;
    unsigned char* raw_data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &raw_name, &raw_header, &raw_data, &len) != 1) {
      // The normal end is "no start line": nothing but text follows the last block.
      if (ERR_GET_REASON(ERR_peek_last_error()) != PEM_R_NO_START_LINE) return false;
      ERR_clear_error();
      return true;
    }
    // PEM_read_bio hands over name, header and data allocated by OpenSSL. Each is owned here, so
    // it is freed whether the callback stops the walk or the loop goes on.
    std::unique_ptr<char, OpenSslFree> name(raw_name), header(raw_header);
    struct Wiped {
      unsigned char* p;
      long n;
      // Zeroes the DER before freeing it, as key bytes may sit in it. This runs after the
      // callback, so a view passed to the callback must not be kept.
      ~Wiped() { OPENSSL_clear_free(p, static_cast<size_t>(n)); }
    } der{raw_data, len};
    if (!block(name.get(), header.get(), std::string_view(reinterpret_cast<const char*>(der.p), static_cast<size_t>(len)))) {
      // A callback that stops the walk is not an error, so the result stays true.
      return true;
    }
  }
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  // libcrypto decodes; two things it would do differently are settled first: it takes a '-' for
  // the end of the data (dropping what follows) and refuses \v and \f, which count as blanks here.
  std::string symbols;
  for (char c : text) {
    if (c == '-') return std::nullopt;
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') symbols += c;
  }
  std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> ctx(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
  if (!ctx || symbols.size() > INT_MAX) return std::nullopt;
  EVP_DecodeInit(ctx.get());
  // Four symbols decode to at most three bytes; the extra three bytes cover a trailing group
  // shorter than four. For example, 8 symbols get room for 9 bytes.
  std::string out(symbols.size() / 4 * 3 + 3, '\0');
  int n = 0, last = 0;
  // A negative return means a bad character or bad padding; the final call flushes any bytes still
  // held in the context.
  if (EVP_DecodeUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(symbols.data()), static_cast<int>(symbols.size())) < 0 ||
      EVP_DecodeFinal(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &last) < 0) {
    return std::nullopt;
  }
  out.resize(static_cast<size_t>(n) + static_cast<size_t>(last));
  return out;
}

std::string UtcText(const ASN1_TIME* t) {
  struct tm tm {};
  // ASN1_TIME_to_tm fills broken-down UTC fields, whose year counts from 1900 and month from 0;
  // both are shifted back for display.
  if (ASN1_TIME_to_tm(t, &tm) != 1) return "an unreadable date";
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string NameText(const X509_NAME* name) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio) return {};
  // Clearing ASN1_STRFLGS_ESC_MSB stops bytes above 0x7F from being escaped, so UTF-8 in the name
  // comes out as it is.
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
  char* text = nullptr;
  // The buffer belongs to the memory BIO, so the text is copied out before the BIO is freed at
  // return.
  const long n = BIO_get_mem_data(bio.get(), &text);
  return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

}  // namespace internal::openssl
