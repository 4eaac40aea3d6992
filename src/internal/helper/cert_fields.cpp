#include "internal/helper/cert_fields.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "internal/helper/cert_check.h"
#include "internal/helper/openssl_util.h"
#include "internal/helper/tls_check.h"
#include "platform/os.h"

namespace internal {

namespace {

using platform::Errorf;
using platform::Fail;

// One DER element: its tag, its contents, and the whole encoding.
struct Tlv {
  unsigned char tag = 0;
  std::string_view body;
  std::string_view whole;
};

// Takes one element off the front of `in`. Only what certificates and keys use is read: tags of
// one byte and definite lengths of up to four bytes.
std::optional<Tlv> take(std::string_view& in) {
  if (in.size() < 2) return std::nullopt;
  const auto tag = static_cast<unsigned char>(in[0]);
  if ((tag & 0x1F) == 0x1F) return std::nullopt;
  size_t len = static_cast<unsigned char>(in[1]);
  size_t head = 2;
  if (len & 0x80) {
    const size_t n = len & 0x7F;
    if (n == 0 || n > 4 || in.size() < 2 + n) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(in[2 + i]);
    head = 2 + n;
  }
  if (in.size() - head < len) return std::nullopt;
  Tlv t{tag, in.substr(head, len), in.substr(0, head + len)};
  in.remove_prefix(head + len);
  return t;
}

std::optional<Tlv> take(std::string_view& in, unsigned char tag) {
  auto t = take(in);
  if (!t || t->tag != tag) return std::nullopt;
  return t;
}

constexpr unsigned char kSequence = 0x30, kInteger = 0x02, kBitString = 0x03, kOctetString = 0x04,
                        kOid = 0x06;
// The contents of the OIDs rsaEncryption (1.2.840.113549.1.1.1) and id-ecPublicKey
// (1.2.840.10045.2.1).
constexpr std::string_view kRsaOid = "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01";
constexpr std::string_view kEcOid = "\x2A\x86\x48\xCE\x3D\x02\x01";

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Freer<T, Free>>;

void freeExtensions(STACK_OF(X509_EXTENSION) * exts) { sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free); }

template <class T, T* (*D2i)(T**, const unsigned char**, long)>
T* decode(std::string_view der) {
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  T* out = D2i(nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  return out;
}

std::string asText(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
}

std::string commonName(const X509_NAME* name) {
  int at = -1;
  for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
    at = i;
  }
  if (at < 0) return {};
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
  if (n < 0) {
    ERR_clear_error();
    return {};
  }
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

std::vector<std::string> altNames(std::string_view extensions) {
  std::vector<std::string> names;
  Owned<STACK_OF(X509_EXTENSION), freeExtensions> exts(
      decode<STACK_OF(X509_EXTENSION), d2i_X509_EXTENSIONS>(extensions));
  if (!exts) return names;
  const int at = X509v3_get_ext_by_NID(exts.get(), NID_subject_alt_name, -1);
  if (at < 0) return names;
  Owned<GENERAL_NAMES, GENERAL_NAMES_free> gens(
      static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(X509v3_get_ext(exts.get(), at))));
  ERR_clear_error();
  if (!gens) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(gens.get()); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(gens.get(), i);
    switch (g->type) {
      case GEN_DNS:
        names.push_back("DNS:" + asText(g->d.dNSName));
        break;
      case GEN_EMAIL:
        names.push_back("email:" + asText(g->d.rfc822Name));
        break;
      case GEN_URI:
        names.push_back("URI:" + asText(g->d.uniformResourceIdentifier));
        break;
      case GEN_IPADD: {
        const std::string raw = asText(g->d.iPAddress);
        char text[INET6_ADDRSTRLEN] = {};
        const int family = raw.size() == 4 ? AF_INET : raw.size() == 16 ? AF_INET6 : 0;
        if (family != 0 && ::inet_ntop(family, raw.data(), text, sizeof text) != nullptr) {
          names.push_back(std::string("IP:") + text);
        }
        break;
      }
      default:
        break;  // directory names, other names: not what a web server is reached by
    }
  }
  return names;
}

// The first PEM block whose name `wanted` accepts, decoded; nullopt when there is none.
struct PemBlock {
  std::string name, header, der;
};
template <class Wanted>
std::optional<PemBlock> firstBlock(std::string_view data, Wanted wanted) {
  openssl::Bio bio = openssl::MemoryBio(data);
  if (!bio) return std::nullopt;
  while (true) {
    char* raw_name = nullptr;
    char* raw_header = nullptr;
    unsigned char* raw_data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &raw_name, &raw_header, &raw_data, &len) != 1) {
      ERR_clear_error();
      return std::nullopt;
    }
    std::unique_ptr<char, openssl::OpenSslFree> name(raw_name), header(raw_header);
    // The block may be a key's: wiped before it is freed.
    struct Wiped {
      unsigned char* p;
      long len;
      ~Wiped() { OPENSSL_clear_free(p, static_cast<size_t>(len)); }
    } der{raw_data, len};
    if (wanted(std::string_view(name.get()))) {
      return PemBlock{name.get(), header.get(), std::string(reinterpret_cast<char*>(der.p), static_cast<size_t>(len))};
    }
  }
}

// The integers n and e of an RSAPrivateKey or RSAPublicKey.
std::optional<std::pair<std::string_view, std::string_view>> rsaModulusAndExponent(std::string_view der,
                                                                                   bool private_key) {
  auto seq = take(der, kSequence);
  if (!seq) return std::nullopt;
  std::string_view in = seq->body;
  if (private_key && !take(in, kInteger)) return std::nullopt;  // the version
  auto n = take(in, kInteger);
  auto e = take(in, kInteger);
  if (!n || !e) return std::nullopt;
  return std::pair{n->body, e->body};
}

// An EC private key's curve (the OID's whole DER) and public point (the BIT STRING's contents);
// `curve` comes from the PKCS#8 wrapper when there is one.
struct EcKey {
  std::string_view curve, point;
};
std::optional<EcKey> ecKey(std::string_view der, std::string_view curve) {
  auto seq = take(der, kSequence);
  if (!seq) return std::nullopt;
  std::string_view in = seq->body;
  if (!take(in, kInteger) || !take(in, kOctetString)) return std::nullopt;
  EcKey key{curve, {}};
  while (!in.empty()) {
    auto t = take(in);
    if (!t) return std::nullopt;
    std::string_view inner = t->body;
    if (t->tag == 0xA0) {
      auto oid = take(inner, kOid);
      if (!oid) return std::nullopt;  // explicit parameters
      key.curve = oid->whole;
    } else if (t->tag == 0xA1) {
      auto bits = take(inner, kBitString);
      if (!bits) return std::nullopt;
      key.point = bits->body;
    }
  }
  if (key.curve.empty() || key.point.empty()) return std::nullopt;
  return key;
}

// The comparison of a key block with the certificate for the RSA and EC keys that `openssl req`
// and most CAs' tools write; nullopt when it cannot be told this way.
std::optional<bool> compareDirectly(const PemBlock& block, const CertificateFields& cert) {
  std::string_view algorithm, parameters, key = block.der;
  if (block.name == "PRIVATE KEY") {
    // PKCS#8: version, algorithm and its parameters, then the key of that algorithm.
    std::string_view in = block.der;
    auto info = take(in, kSequence);
    if (!info) return std::nullopt;
    std::string_view body = info->body;
    auto version = take(body, kInteger);
    auto alg = take(body, kSequence);
    auto octets = take(body, kOctetString);
    if (!version || !alg || !octets) return std::nullopt;
    std::string_view a = alg->body;
    auto oid = take(a, kOid);
    if (!oid) return std::nullopt;
    algorithm = oid->body;
    parameters = a;
    key = octets->body;
  } else if (block.name == "RSA PRIVATE KEY") {
    algorithm = kRsaOid;
  } else if (block.name == "EC PRIVATE KEY") {
    algorithm = kEcOid;
  } else {
    return std::nullopt;
  }
  // Both of the two kinds read here, else libcrypto decides: an RSA key may serve an RSA-PSS
  // certificate.
  auto known = [](std::string_view oid) { return oid == kRsaOid || oid == kEcOid; };
  if (!known(algorithm) || !known(cert.key_algorithm)) return std::nullopt;
  if (algorithm != cert.key_algorithm) return false;
  std::string_view bits = cert.public_key;
  if (bits.empty() || bits[0] != 0) return std::nullopt;
  bits.remove_prefix(1);
  if (algorithm == kRsaOid) {
    auto mine = rsaModulusAndExponent(key, true);
    auto theirs = rsaModulusAndExponent(bits, false);
    if (!mine || !theirs) return std::nullopt;
    return *mine == *theirs;
  }
  if (algorithm == kEcOid) {
    auto mine = ecKey(key, parameters);
    if (!mine || cert.key_parameters.empty()) return std::nullopt;
    if (mine->curve != cert.key_parameters) return false;
    std::string_view point = mine->point;
    if (point.empty() || point[0] != 0) return std::nullopt;
    point.remove_prefix(1);
    if (point == bits) return true;
    // Both uncompressed: different points. One compressed: only libcrypto can tell.
    if (!point.empty() && point[0] == 0x04 && !bits.empty() && bits[0] == 0x04) return false;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

platform::Result<CertificateFields> ParseCertificateDer(std::string der) {
  const auto damaged = [] { return Fail(platform::Error("damaged certificate")); };
  std::string_view in = der;
  auto cert = take(in, kSequence);
  if (!cert) return damaged();
  std::string_view c = cert->body;
  auto tbs = take(c, kSequence);
  if (!tbs) return damaged();
  std::string_view t = tbs->body;
  auto serial = take(t);
  if (serial && serial->tag == 0xA0) serial = take(t);  // the version came first
  if (!serial || serial->tag != kInteger) return damaged();
  auto signature = take(t, kSequence);
  auto issuer = take(t, kSequence);
  auto validity = take(t, kSequence);
  auto subject = take(t, kSequence);
  auto spki = take(t, kSequence);
  if (!signature || !issuer || !validity || !subject || !spki) return damaged();
  std::optional<Tlv> extensions;
  while (!t.empty()) {
    auto field = take(t);
    if (!field) return damaged();
    std::string_view inner = field->body;
    if (field->tag == 0xA3) extensions = take(inner, kSequence);
  }

  CertificateFields f;
  std::string_view v = validity->body;
  auto not_before = take(v);
  auto not_after = take(v);
  if (!not_before || !not_after) return damaged();
  Owned<ASN1_TIME, ASN1_TIME_free> until(decode<ASN1_TIME, d2i_ASN1_TIME>(not_after->whole));
  struct tm tm {};
  if (!until || ASN1_TIME_to_tm(until.get(), &tm) != 1) return damaged();
  f.expires = openssl::UtcText(until.get());
  f.not_after = ::timegm(&tm);

  Owned<X509_NAME, X509_NAME_free> issuer_name(decode<X509_NAME, d2i_X509_NAME>(issuer->whole));
  Owned<X509_NAME, X509_NAME_free> subject_name(decode<X509_NAME, d2i_X509_NAME>(subject->whole));
  if (!issuer_name || !subject_name) return damaged();
  f.issuer = openssl::NameText(issuer_name.get());
  f.subject = openssl::NameText(subject_name.get());
  f.common_name = commonName(subject_name.get());
  if (extensions) f.names = altNames(extensions->whole);

  std::string_view s = spki->body;
  auto algorithm = take(s, kSequence);
  auto bits = take(s, kBitString);
  if (!algorithm || !bits) return damaged();
  std::string_view a = algorithm->body;
  auto oid = take(a, kOid);
  if (!oid) return damaged();
  f.key_algorithm = oid->body;
  f.key_parameters = a;
  f.public_key = bits->body;

  // Only the certificate itself counts: bytes after it are no part of what a server sends.
  der.resize(cert->whole.size());
  f.fingerprint = Fingerprint(der);
  f.der = std::move(der);
  return f;
}

platform::Result<CertificateFields> ReadCertificateFields(const std::string& path) {
  auto data = platform::ReadRegularFile(path, kMaxCertificateFileBytes);
  if (!data) return Fail(data.error());
  // Certificate files are world-readable on a server: a key in one would be exposed there.
  if (data->find("PRIVATE KEY-----") != std::string::npos) {
    return Fail(Errorf("certificate file {} holds a private key", path));
  }
  auto block = firstBlock(*data, [](std::string_view name) { return name == "CERTIFICATE" || name == "X509 CERTIFICATE"; });
  if (!block) return Fail(Errorf("certificate file {} holds no PEM certificate", path));
  auto fields = ParseCertificateDer(std::move(block->der));
  if (!fields) return Fail(Errorf("certificate file {} holds a damaged certificate", path));
  return fields;
}

platform::Result<bool> KeyMatchesCertificate(const std::string& key_path, const CertificateFields& cert) {
  auto data = platform::ReadRegularFile(key_path, kMaxCertificateFileBytes);
  if (!data) return Fail(data.error());
  auto block = firstBlock(*data, [](std::string_view name) { return name.ends_with("PRIVATE KEY"); });
  OPENSSL_cleanse(data->data(), data->size());
  if (!block) return Fail(Errorf("key file {} holds no PEM private key", key_path));
  if (block->name == "ENCRYPTED PRIVATE KEY" || block->header.find("ENCRYPTED") != std::string::npos) {
    return Fail(Errorf("private key in {} is protected by a pass phrase", key_path));
  }
  std::optional<bool> direct = compareDirectly(*block, cert);
  OPENSSL_cleanse(block->der.data(), block->der.size());
  if (direct) return *direct;

  auto key = ReadPrivateKey(key_path);
  if (!key) return Fail(key.error());
  auto p = reinterpret_cast<const unsigned char*>(cert.der.data());
  openssl::Cert x509(d2i_X509(nullptr, &p, static_cast<long>(cert.der.size())));
  const bool same = x509 && EVP_PKEY_eq(X509_get0_pubkey(x509.get()), key->get()) == 1;
  ERR_clear_error();
  return same;
}

}  // namespace internal
