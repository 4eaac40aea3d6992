// The usual libcrypto route (decoders, EVP fetches) first loads and sets up the provider machinery:
// about a hundred page faults, some 2 ms on every `new`. The files openssl req writes are plain DER
// in PEM, so they are read here with a small DER walker, and the RSA signature is checked with
// the big-number and SHA-2 routines, which need none of that. Only a signature algorithm this
// fast path does not know goes through X509_REQ_verify.
#define OPENSSL_SUPPRESS_DEPRECATED  // SHA256_Init and friends: the digests without a provider fetch
#include "internal/csr_check.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "internal/file_limits.h"
#include "platform/os.h"
#include "platform/text.h"

namespace internal {

namespace {

using Bytes = std::string_view;

constexpr uint8_t kInteger = 0x02, kBitString = 0x03, kOctetString = 0x04, kOid = 0x06, kSequence = 0x30,
                  kSet = 0x31, kAttributes = 0xA0;

struct Der {
  uint8_t tag;
  Bytes content;
  Bytes whole;  // header and content
};

// Takes one DER element off the front of `in` (definite, shortest-form lengths only).
std::optional<Der> next(Bytes& in) {
  if (in.size() < 2 || (in[0] & 0x1F) == 0x1F) return std::nullopt;
  const auto tag = static_cast<uint8_t>(in[0]);
  const auto first = static_cast<uint8_t>(in[1]);
  size_t header = 2;
  size_t len = first;
  if (first >= 0x80) {
    const size_t n = first & 0x7F;
    if (n == 0 || n > 4 || in.size() < 2 + n) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<uint8_t>(in[2 + i]);
    if (len < 0x80 || static_cast<uint8_t>(in[2]) == 0) return std::nullopt;
    header += n;
  }
  if (in.size() - header < len) return std::nullopt;
  Der d{tag, in.substr(header, len), in.substr(0, header + len)};
  in.remove_prefix(header + len);
  return d;
}

std::optional<Bytes> expect(Bytes& in, uint8_t tag) {
  auto d = next(in);
  if (!d || d->tag != tag) return std::nullopt;
  return d->content;
}

// An INTEGER's magnitude: its content without the sign byte in front of a high bit.
std::optional<Bytes> unsignedInteger(Bytes& in) {
  auto v = expect(in, kInteger);
  if (!v || v->empty() || (static_cast<uint8_t>((*v)[0]) & 0x80) != 0) return std::nullopt;
  while (v->size() > 1 && (*v)[0] == 0) v->remove_prefix(1);
  return v;
}

// The decoded body of the first PEM block of one of the given types.
std::optional<std::string> pemBody(std::string_view text, std::initializer_list<std::string_view> types) {
  for (std::string_view type : types) {
    const std::string begin = fmt::format("-----BEGIN {}-----", type);
    const std::string end = fmt::format("-----END {}-----", type);
    size_t b = text.find(begin);
    if (b == std::string_view::npos) continue;
    size_t body = b + begin.size();
    size_t e = text.find(end, body);
    if (e == std::string_view::npos) return std::nullopt;
    std::string b64;
    for (char c : text.substr(body, e - body)) {
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64 += c;
    }
    if (b64.empty() || b64.size() % 4 != 0) return std::nullopt;
    std::string out(b64.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts the bytes that the padding stands for.
    size_t pad = b64.ends_with("==") ? 2 : b64.ends_with('=') ? 1 : 0;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
  }
  return std::nullopt;
}

// DER contents of the object identifiers used here.
constexpr Bytes kRsaEncryption = "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01";

struct Attribute {
  std::string_view type;
  Bytes oid;
};
constexpr Attribute kAttributeTypes[] = {
    {"C", "\x55\x04\x06"},
    {"ST", "\x55\x04\x08"},
    {"L", "\x55\x04\x07"},
    {"O", "\x55\x04\x0A"},
    {"OU", "\x55\x04\x0B"},
    {"CN", "\x55\x04\x03"},
    {"emailAddress", "\x2A\x86\x48\x86\xF7\x0D\x01\x09\x01"},
};

struct RsaKey {
  Bytes n, e, p, q;
};

platform::Error keyError(std::string_view cause) {
  return platform::Errorf("failed to check the new key: {}", cause);
}
platform::Error csrError(std::string_view cause) {
  return platform::Errorf("failed to check the new CSR: {}", cause);
}

// RSAPrivateKey ::= SEQUENCE { version, n, e, d, p, q, ... }
std::optional<RsaKey> parseRsaPrivateKey(Bytes der) {
  auto seq = expect(der, kSequence);
  if (!seq || !expect(*seq, kInteger)) return std::nullopt;
  auto n = unsignedInteger(*seq), e = unsignedInteger(*seq), d = unsignedInteger(*seq);
  auto p = unsignedInteger(*seq), q = unsignedInteger(*seq);
  if (!n || !e || !d || !p || !q) return std::nullopt;
  return RsaKey{*n, *e, *p, *q};
}

// PrivateKeyInfo ::= SEQUENCE { version, AlgorithmIdentifier, OCTET STRING privateKey, ... }
std::optional<RsaKey> parsePkcs8RsaKey(Bytes der) {
  auto seq = expect(der, kSequence);
  if (!seq || !expect(*seq, kInteger)) return std::nullopt;
  auto alg = expect(*seq, kSequence);
  if (!alg || expect(*alg, kOid) != kRsaEncryption) return std::nullopt;
  auto key = expect(*seq, kOctetString);
  if (!key) return std::nullopt;
  return parseRsaPrivateKey(*key);
}

struct Csr {
  Bytes tbs;  // the signed part, header included
  Bytes subject;
  Bytes n, e;
  Bytes signature_oid;
  Bytes signature_params;
  Bytes signature;
  Bytes whole;
};

// CertificationRequest ::= SEQUENCE { CertificationRequestInfo, AlgorithmIdentifier, BIT STRING }
std::optional<Csr> parseCsr(Bytes der) {
  Csr c;
  c.whole = der;
  auto seq = expect(der, kSequence);
  if (!seq || !der.empty()) return std::nullopt;
  auto tbs = next(*seq);
  if (!tbs || tbs->tag != kSequence) return std::nullopt;
  c.tbs = tbs->whole;
  Bytes info = tbs->content;
  auto subject = expect(info, kInteger) ? expect(info, kSequence) : std::nullopt;
  auto spki = expect(info, kSequence);
  if (!subject || !spki || !expect(info, kAttributes) || !info.empty()) return std::nullopt;
  c.subject = *subject;
  auto alg = expect(*spki, kSequence);
  if (!alg || expect(*alg, kOid) != kRsaEncryption) return std::nullopt;
  auto bits = expect(*spki, kBitString);
  if (!bits || bits->empty() || (*bits)[0] != 0) return std::nullopt;
  Bytes pub = bits->substr(1);
  auto pub_seq = expect(pub, kSequence);
  if (!pub_seq) return std::nullopt;
  auto n = unsignedInteger(*pub_seq), e = unsignedInteger(*pub_seq);
  if (!n || !e) return std::nullopt;
  c.n = *n;
  c.e = *e;
  auto sig_alg = expect(*seq, kSequence);
  auto oid = sig_alg ? expect(*sig_alg, kOid) : std::nullopt;
  if (oid) c.signature_params = *sig_alg;
  auto sig = expect(*seq, kBitString);
  if (!oid || !sig || sig->empty() || (*sig)[0] != 0 || !seq->empty()) return std::nullopt;
  c.signature_oid = *oid;
  c.signature = sig->substr(1);
  return c;
}

using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_free)>;
BnPtr bn(Bytes b) {
  return BnPtr(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()), nullptr),
      BN_free);
}

// The SHA-2 signatures openssl req makes: the algorithm's OID, the DigestInfo in front of the
// hash (RFC 8017, 9.2) and the hash itself.
struct Digest {
  Bytes signature_oid;
  Bytes digest_info;
  std::string (*hash)(Bytes);
};

template <typename Ctx, int (*Init)(Ctx*), int (*Update)(Ctx*, const void*, size_t),
          int (*Final)(unsigned char*, Ctx*), size_t Size>
std::string hashWith(Bytes data) {
  Ctx ctx;
  std::string md(Size, '\0');
  Init(&ctx);
  Update(&ctx, data.data(), data.size());
  Final(reinterpret_cast<unsigned char*>(md.data()), &ctx);
  return md;
}

const Digest kDigests[] = {
    {"\x2A\x86\x48\x86\xF7\x0D\x01\x01\x0B",
     {"\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19},
     hashWith<SHA256_CTX, SHA256_Init, SHA256_Update, SHA256_Final, SHA256_DIGEST_LENGTH>},
    {"\x2A\x86\x48\x86\xF7\x0D\x01\x01\x0C",
     {"\x30\x41\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x02\x05\x00\x04\x30", 19},
     hashWith<SHA512_CTX, SHA384_Init, SHA384_Update, SHA384_Final, SHA384_DIGEST_LENGTH>},
    {"\x2A\x86\x48\x86\xF7\x0D\x01\x01\x0D",
     {"\x30\x51\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x03\x05\x00\x04\x40", 19},
     hashWith<SHA512_CTX, SHA512_Init, SHA512_Update, SHA512_Final, SHA512_DIGEST_LENGTH>},
};

// RSASSA-PKCS1-v1_5 verification: s^e mod n must be exactly 00 01 FF..FF 00 DigestInfo hash.
bool verifyPkcs1(const Csr& c, const Digest& d) {
  const size_t k = c.n.size();
  const std::string t = std::string(d.digest_info) + d.hash(c.tbs);
  if (c.signature.size() != k || k < t.size() + 11) return false;
  BnPtr n = bn(c.n), e = bn(c.e), s = bn(c.signature), m(BN_new(), BN_free);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  if (!n || !e || !s || !m || !ctx || BN_cmp(s.get(), n.get()) >= 0) return false;
  if (BN_mod_exp(m.get(), s.get(), e.get(), n.get(), ctx.get()) != 1) return false;
  std::string em(k, '\0');
  if (BN_bn2binpad(m.get(), reinterpret_cast<unsigned char*>(em.data()), static_cast<int>(k)) < 0) {
    return false;
  }
  std::string want = std::string("\x00\x01", 2) + std::string(k - t.size() - 3, '\xFF') + '\0' + t;
  return em == want;
}

// Any other algorithm: libcrypto's own verification, slow to set up but complete.
bool verifyGeneric(const Csr& c) {
  const auto* p = reinterpret_cast<const unsigned char*>(c.whole.data());
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(
      d2i_X509_REQ(nullptr, &p, static_cast<long>(c.whole.size())), X509_REQ_free);
  if (!req) return false;
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  return pub != nullptr && X509_REQ_verify(req.get(), pub) == 1;
}

bool signatureVerifies(const Csr& c) {
  for (const Digest& d : kDigests) {
    if (d.signature_oid != c.signature_oid) continue;
    // These algorithms take NULL parameters or none (RFC 4055).
    if (!c.signature_params.empty() && c.signature_params != Bytes("\x05\x00", 2)) return false;
    return verifyPkcs1(c, d);
  }
  return verifyGeneric(c);
}

// openssl reads -subj as single bytes unless its configuration says utf8: a byte above 0x7F then
// becomes the Latin-1 character of that value.
std::string latin1ToUtf8(Bytes v) {
  std::string out;
  for (char c : v) platform::AppendRune(out, static_cast<unsigned char>(c));
  return out;
}

// A value as UTF-8, from the string types a subject can hold.
std::optional<std::string> utf8Value(uint8_t tag, Bytes v) {
  std::string out;
  switch (tag) {
    case 0x0C:  // UTF8String
    case 0x13:  // PrintableString
    case 0x16:  // IA5String
    case 0x1A:  // VisibleString
      return std::string(v);
    case 0x14:  // T61String, read as Latin-1 as libcrypto does
      return latin1ToUtf8(v);
    case 0x1E:  // BMPString
      if (v.size() % 2 != 0) return std::nullopt;
      for (size_t i = 0; i < v.size(); i += 2) {
        platform::AppendRune(out,
                             (char32_t{static_cast<uint8_t>(v[i])} << 8) | static_cast<uint8_t>(v[i + 1]));
      }
      return out;
    case 0x1C:  // UniversalString
      if (v.size() % 4 != 0) return std::nullopt;
      for (size_t i = 0; i < v.size(); i += 4) {
        char32_t r = 0;
        for (size_t j = 0; j < 4; ++j) r = (r << 8) | static_cast<uint8_t>(v[i + j]);
        platform::AppendRune(out, r);
      }
      return out;
    default:
      return std::nullopt;
  }
}

std::string_view typeName(Bytes oid) {
  for (const Attribute& a : kAttributeTypes) {
    if (a.oid == oid) return a.type;
  }
  return "?";
}

struct Entry {
  Bytes oid;
  std::string value;  // UTF-8
};

// The attributes of a Name in order, or nullopt when it is no plain list of single attributes
// of a string type.
std::optional<std::vector<Entry>> subjectEntries(Bytes name) {
  std::vector<Entry> entries;
  while (!name.empty()) {
    auto rdn = expect(name, kSet);
    if (!rdn) return std::nullopt;
    auto atv = expect(*rdn, kSequence);
    // A second attribute in one RDN is what an unescaped "+" makes.
    if (!atv || !rdn->empty()) return std::nullopt;
    auto oid = expect(*atv, kOid);
    auto value = next(*atv);
    if (!oid || !value || !atv->empty()) return std::nullopt;
    auto text = utf8Value(value->tag, value->content);
    if (!text) return std::nullopt;
    entries.push_back({*oid, std::move(*text)});
  }
  return entries;
}

// The subject as "/type=value..." for messages.
std::string describe(const std::vector<Entry>& entries) {
  std::string out;
  for (const Entry& e : entries) out += fmt::format("/{}={}", typeName(e.oid), e.value);
  return out;
}

std::optional<Bytes> oidOf(std::string_view type) {
  for (const Attribute& a : kAttributeTypes) {
    if (a.type == type) return a.oid;
  }
  return std::nullopt;
}

platform::Status checkSubject(Bytes name, const std::vector<SubjectAttribute>& subject) {
  std::string want;
  for (const SubjectAttribute& a : subject) {
    if (!a.value.empty()) want += fmt::format("/{}={}", a.type, a.value);
  }
  auto entries = subjectEntries(name);
  if (!entries) {
    return platform::Fail(
        csrError(fmt::format("its subject is not the one asked for, {}", platform::Quote(want))));
  }
  auto mismatch = [&] {
    return platform::Fail(csrError(fmt::format("its subject is {}, not the one asked for, {}",
                                               platform::Quote(describe(*entries)), platform::Quote(want))));
  };
  size_t i = 0;
  for (const SubjectAttribute& a : subject) {
    if (a.value.empty()) continue;
    if (i >= entries->size()) return mismatch();
    const Entry& got = (*entries)[i++];
    if (got.oid != oidOf(a.type) || (got.value != a.value && got.value != latin1ToUtf8(a.value))) {
      return mismatch();
    }
  }
  if (i != entries->size()) return mismatch();
  return {};
}

}  // namespace

platform::Status CheckKeyAndCsr(const std::string& key_path, const std::string& csr_path,
                                const std::vector<SubjectAttribute>& subject) {
  auto key_text = platform::ReadRegularFile(key_path, kMaxGeneratedFileBytes);
  if (!key_text) return platform::Fail(platform::Wrapf(key_text.error(), "failed to check the new key: {}"));
  if (key_text->empty()) return platform::Fail(keyError("the file is empty"));
  // The key's fields point into these buffers.
  const std::optional<std::string> pkcs8 = pemBody(*key_text, {"PRIVATE KEY"});
  const std::optional<std::string> pkcs1 = pkcs8 ? std::nullopt : pemBody(*key_text, {"RSA PRIVATE KEY"});
  std::optional<RsaKey> key = pkcs8   ? parsePkcs8RsaKey(*pkcs8)
                              : pkcs1 ? parseRsaPrivateKey(*pkcs1)
                                      : std::nullopt;
  if (!key) return platform::Fail(keyError("the file holds no RSA private key"));

  auto csr_text = platform::ReadRegularFile(csr_path, kMaxGeneratedFileBytes);
  if (!csr_text) return platform::Fail(platform::Wrapf(csr_text.error(), "failed to check the new CSR: {}"));
  if (csr_text->empty()) return platform::Fail(csrError("the file is empty"));
  auto csr_der = pemBody(*csr_text, {"CERTIFICATE REQUEST", "NEW CERTIFICATE REQUEST"});
  std::optional<Csr> csr = csr_der ? parseCsr(*csr_der) : std::nullopt;
  if (!csr) return platform::Fail(csrError("the file holds no certificate request"));

  // The key's own factors must give its modulus, and that must be the one the CSR carries.
  BnPtr n = bn(key->n), p = bn(key->p), q = bn(key->q), pq(BN_new(), BN_free);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  if (!n || !p || !q || !pq || !ctx || BN_mul(pq.get(), p.get(), q.get(), ctx.get()) != 1 ||
      BN_cmp(pq.get(), n.get()) != 0) {
    return platform::Fail(keyError("the file holds no consistent RSA private key"));
  }
  if (key->n != csr->n || key->e != csr->e) {
    return platform::Fail(csrError("its public key is not the one of the new key"));
  }
  if (!signatureVerifies(*csr)) return platform::Fail(csrError("its signature does not verify"));
  return checkSubject(csr->subject, subject);
}

}  // namespace internal
