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

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Freer<T, Free>>;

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

std::vector<std::string> altNames(const X509* cert) {
  std::vector<std::string> names;
  Owned<GENERAL_NAMES, GENERAL_NAMES_free> gens(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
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
  std::optional<PemBlock> found;
  openssl::ForEachPemBlock(data, [&](std::string_view name, std::string_view header, std::string_view der) {
    if (!wanted(name)) return true;
    found = PemBlock{std::string(name), std::string(header), std::string(der)};
    return false;
  });
  ERR_clear_error();
  return found;
}

void freeSequence(ASN1_SEQUENCE_ANY* seq) {
  // The elements may be a private key's: wiped before they are freed.
  for (int i = 0; i < sk_ASN1_TYPE_num(seq); ++i) {
    ASN1_TYPE* t = sk_ASN1_TYPE_value(seq, i);
    if (t->type != V_ASN1_OBJECT && t->type != V_ASN1_NULL && t->type != V_ASN1_BOOLEAN && t->value.asn1_string) {
      OPENSSL_cleanse(t->value.asn1_string->data, static_cast<size_t>(t->value.asn1_string->length));
    }
  }
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
}
using Sequence = Owned<ASN1_SEQUENCE_ANY, freeSequence>;

// The elements of a DER SEQUENCE, as libcrypto reads them.
Sequence sequenceOf(std::string_view der) { return Sequence(decode<ASN1_SEQUENCE_ANY, d2i_ASN1_SEQUENCE_ANY>(der)); }

const ASN1_INTEGER* integerAt(const ASN1_SEQUENCE_ANY* seq, int i) {
  if (seq == nullptr || i >= sk_ASN1_TYPE_num(seq)) return nullptr;
  const ASN1_TYPE* t = sk_ASN1_TYPE_value(seq, i);
  return t->type == V_ASN1_INTEGER ? t->value.integer : nullptr;
}

std::string_view bytesOf(const unsigned char* p, long n) {
  return n > 0 ? std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string_view();
}

std::string objectBytes(const ASN1_OBJECT* obj) {
  return obj == nullptr ? std::string() : std::string(bytesOf(OBJ_get0_data(obj), static_cast<long>(OBJ_length(obj))));
}

// An EC private key's curve (the OID's contents, unless its [0] field is missing) and public point
// (its [1] field, without the unused-bits octet).
struct EcKey {
  std::string curve, point;
};
std::optional<EcKey> ecKey(std::string_view der) {
  Sequence seq = sequenceOf(der);
  if (!seq) return std::nullopt;
  EcKey key;
  for (int i = 2; i < sk_ASN1_TYPE_num(seq.get()); ++i) {
    const ASN1_TYPE* t = sk_ASN1_TYPE_value(seq.get(), i);
    if (t->type != V_ASN1_OTHER) continue;
    // A context-specific field comes whole: its tag, then the element it holds.
    const unsigned char* p = t->value.asn1_string->data;
    long len = 0;
    int tag = 0, cls = 0;
    if (ASN1_get_object(&p, &len, &tag, &cls, t->value.asn1_string->length) & 0x80) {
      ERR_clear_error();
      return std::nullopt;
    }
    if (cls != V_ASN1_CONTEXT_SPECIFIC) continue;
    if (tag == 0) {
      Owned<ASN1_OBJECT, ASN1_OBJECT_free> curve(decode<ASN1_OBJECT, d2i_ASN1_OBJECT>(bytesOf(p, len)));
      if (!curve) return std::nullopt;  // explicit parameters
      key.curve = objectBytes(curve.get());
    } else if (tag == 1) {
      Owned<ASN1_BIT_STRING, ASN1_BIT_STRING_free> bits(decode<ASN1_BIT_STRING, d2i_ASN1_BIT_STRING>(bytesOf(p, len)));
      if (!bits) return std::nullopt;
      key.point = bytesOf(ASN1_STRING_get0_data(bits.get()), ASN1_STRING_length(bits.get()));
    }
  }
  return key;
}

// The comparison of a key block with the certificate for the RSA and EC keys that `openssl req`
// and most CAs' tools write; nullopt when it cannot be told this way.
std::optional<bool> compareDirectly(const PemBlock& block, const CertificateFields& cert) {
  int algorithm = NID_undef;
  std::string curve;  // from the PKCS#8 wrapper
  Owned<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free> p8;
  std::string_view key = block.der;
  if (block.name == "PRIVATE KEY") {
    p8.reset(decode<PKCS8_PRIV_KEY_INFO, d2i_PKCS8_PRIV_KEY_INFO>(block.der));
    const ASN1_OBJECT* obj = nullptr;
    const unsigned char* pk = nullptr;
    int pk_len = 0;
    const X509_ALGOR* alg = nullptr;
    if (!p8 || PKCS8_pkey_get0(&obj, &pk, &pk_len, &alg, p8.get()) != 1) return std::nullopt;
    algorithm = OBJ_obj2nid(obj);
    key = bytesOf(pk, pk_len);
    int type = 0;
    const void* value = nullptr;
    X509_ALGOR_get0(nullptr, &type, &value, alg);
    if (type == V_ASN1_OBJECT) curve = objectBytes(static_cast<const ASN1_OBJECT*>(value));
  } else if (block.name == "RSA PRIVATE KEY") {
    algorithm = NID_rsaEncryption;
  } else if (block.name == "EC PRIVATE KEY") {
    algorithm = NID_X9_62_id_ecPublicKey;
  } else {
    return std::nullopt;
  }
  // Both of the two kinds read here, else libcrypto decides: an RSA key may serve an RSA-PSS
  // certificate.
  auto known = [](int nid) { return nid == NID_rsaEncryption || nid == NID_X9_62_id_ecPublicKey; };
  if (!known(algorithm) || !known(cert.key_algorithm)) return std::nullopt;
  if (algorithm != cert.key_algorithm) return false;
  if (algorithm == NID_rsaEncryption) {
    // RSAPrivateKey: version, n, e, ...; RSAPublicKey: n, e.
    Sequence mine = sequenceOf(key);
    Sequence theirs = sequenceOf(cert.public_key);
    const ASN1_INTEGER *n = integerAt(mine.get(), 1), *e = integerAt(mine.get(), 2);
    const ASN1_INTEGER *their_n = integerAt(theirs.get(), 0), *their_e = integerAt(theirs.get(), 1);
    if (!n || !e || !their_n || !their_e) return std::nullopt;
    return ASN1_INTEGER_cmp(n, their_n) == 0 && ASN1_INTEGER_cmp(e, their_e) == 0;
  }
  auto mine = ecKey(key);
  if (!mine) return std::nullopt;
  if (mine->curve.empty()) mine->curve = curve;
  if (mine->curve.empty() || mine->point.empty() || cert.key_parameters.empty()) return std::nullopt;
  if (mine->curve != cert.key_parameters) return false;
  if (mine->point == cert.public_key) return true;
  // Both uncompressed: different points. One compressed: only libcrypto can tell.
  if (mine->point[0] == 0x04 && !cert.public_key.empty() && cert.public_key[0] == 0x04) return false;
  return std::nullopt;
}

}  // namespace

platform::Result<CertificateFields> ParseCertificateDer(std::string der) {
  const auto damaged = [] { return Fail(platform::Error("damaged certificate")); };
  auto p = reinterpret_cast<const unsigned char*>(der.data());
  openssl::Cert cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  if (!cert) return damaged();
  // Only the certificate itself counts: bytes after it are no part of what a server sends.
  der.resize(static_cast<size_t>(p - reinterpret_cast<const unsigned char*>(der.data())));

  CertificateFields f;
  const ASN1_TIME* until = X509_get0_notAfter(cert.get());
  struct tm tm {};
  if (ASN1_TIME_to_tm(until, &tm) != 1) return damaged();
  f.expires = openssl::UtcText(until);
  f.not_after = ::timegm(&tm);
  f.issuer = openssl::NameText(X509_get_issuer_name(cert.get()));
  f.subject = openssl::NameText(X509_get_subject_name(cert.get()));
  f.common_name = commonName(X509_get_subject_name(cert.get()));
  f.names = altNames(cert.get());

  ASN1_OBJECT* algorithm = nullptr;
  const unsigned char* key = nullptr;
  int key_len = 0;
  X509_ALGOR* parameters = nullptr;
  if (X509_PUBKEY_get0_param(&algorithm, &key, &key_len, &parameters, X509_get_X509_PUBKEY(cert.get())) != 1) {
    ERR_clear_error();
    return damaged();
  }
  f.key_algorithm = OBJ_obj2nid(algorithm);
  int type = 0;
  const void* value = nullptr;
  X509_ALGOR_get0(nullptr, &type, &value, parameters);
  if (type == V_ASN1_OBJECT) f.key_parameters = objectBytes(static_cast<const ASN1_OBJECT*>(value));
  f.public_key = bytesOf(key, key_len);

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
