#include "internal/helper/csr_check.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "internal/file_limits.h"
#include "internal/helper/openssl_util.h"
#include "platform/os.h"
#include "platform/text.h"

namespace internal {

namespace {

using openssl::OpenSslFree;
using openssl::Pkey;
using Request = std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)>;
using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

platform::Error keyError(std::string_view cause) {
  return platform::Errorf("failed to check the new key: {}", cause);
}
platform::Error csrError(std::string_view cause) {
  return platform::Errorf("failed to check the new CSR: {}", cause);
}

// openssl req -nodes writes no encrypted file; without this libcrypto would ask for a pass
// phrase on the terminal.
int refusePassphrase(char*, int, int, void*) { return -1; }

// The private key of the first key block, or null.
Pkey readKey(const std::string& text) {
  openssl::Bio bio = openssl::MemoryBio(text);
  return Pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, nullptr) : nullptr);
}

// libcrypto's names of the curves we make keys on.
std::string_view groupOf(std::string_view curve) { return curve == "P-384" ? "secp384r1" : "prime256v1"; }

// True when the key's own factors give its modulus, as they do in any key openssl writes whole.
bool factorsGiveModulus(const EVP_PKEY* key) {
  BIGNUM *n = nullptr, *p = nullptr, *q = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR1, &p);
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR2, &q);
  Bn n_owner(n, BN_free), p_owner(p, BN_free), q_owner(q, BN_free), pq(BN_new(), BN_free);
  std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
  return n && p && q && pq && ctx && BN_mul(pq.get(), p, q, ctx.get()) == 1 && BN_cmp(pq.get(), n) == 0;
}

// True when the EC key's private and public halves belong together on a curve libcrypto knows.
bool ecKeyIsConsistent(EVP_PKEY* key) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr), EVP_PKEY_CTX_free);
  return ctx && EVP_PKEY_check(ctx.get()) == 1;
}

// No error when the key is of the type asked for and whole.
platform::Status checkKeyType(EVP_PKEY* key, const KeySpec& wanted) {
  if (wanted.type == KeyType::kRsa) {
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA)
      return platform::Fail(keyError("the file holds no RSA private key"));
    if (!factorsGiveModulus(key))
      return platform::Fail(keyError("the file holds no consistent RSA private key"));
    return {};
  }
  char group[64] = {};
  size_t group_len = 0;
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC ||
      EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_len) != 1 ||
      std::string_view(group, group_len) != groupOf(wanted.curve)) {
    return platform::Fail(keyError(fmt::format("the file holds no EC private key on {}", wanted.curve)));
  }
  if (!ecKeyIsConsistent(key)) return platform::Fail(keyError("the file holds no consistent EC private key"));
  return {};
}

// The certificate request of the first request block when it carries a public key, or null.
Request readRequest(const std::string& text) {
  openssl::Bio bio = openssl::MemoryBio(text);
  Request req(bio ? PEM_read_bio_X509_REQ(bio.get(), nullptr, refusePassphrase, nullptr) : nullptr,
              X509_REQ_free);
  if (req && X509_REQ_get0_pubkey(req.get()) == nullptr) req.reset();
  return req;
}

bool signatureVerifies(X509_REQ* req, EVP_PKEY* pub) {
  // libcrypto does not look at the parameters of a PKCS#1 v1.5 signature algorithm, which are
  // NULL or absent (RFC 4055, RFC 8017) in every request openssl writes.
  const X509_ALGOR* alg = nullptr;
  X509_REQ_get0_signature(req, nullptr, &alg);
  const ASN1_OBJECT* oid = nullptr;
  int param_type = V_ASN1_UNDEF;
  X509_ALGOR_get0(&oid, &param_type, nullptr, alg);
  int digest = NID_undef, pkey_type = NID_undef;
  if (OBJ_find_sigid_algs(OBJ_obj2nid(oid), &digest, &pkey_type) == 1 && pkey_type == NID_rsaEncryption &&
      param_type != V_ASN1_NULL && param_type != V_ASN1_UNDEF) {
    return false;
  }
  return X509_REQ_verify(req, pub) == 1;
}

// openssl reads -subj as single bytes unless its configuration says utf8: a byte above 0x7F then
// becomes the Latin-1 character of that value.
std::string latin1ToUtf8(std::string_view v) {
  std::string out;
  for (char c : v) platform::AppendRune(out, static_cast<unsigned char>(c));
  return out;
}

struct AttributeType {
  std::string_view name;
  int nid;
};
constexpr AttributeType kAttributeTypes[] = {
    {"C", NID_countryName},       {"ST", NID_stateOrProvinceName}, {"L", NID_localityName},
    {"O", NID_organizationName},  {"OU", NID_organizationalUnitName}, {"CN", NID_commonName},
    {"emailAddress", NID_pkcs9_emailAddress},
};

std::string_view typeName(int nid) {
  for (const AttributeType& a : kAttributeTypes) {
    if (a.nid == nid) return a.name;
  }
  return "?";
}

std::optional<int> nidOf(std::string_view name) {
  for (const AttributeType& a : kAttributeTypes) {
    if (a.name == name) return a.nid;
  }
  return std::nullopt;
}

struct Entry {
  int nid;
  std::string value;  // UTF-8
};

// The attributes of a name in order, or nullopt when it is no plain list of single attributes
// of a string type.
std::optional<std::vector<Entry>> subjectEntries(const X509_NAME* name) {
  std::vector<Entry> entries;
  const int count = X509_NAME_entry_count(name);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    // A second attribute in one RDN, what an unescaped "+" makes, shares the RDN's number.
    if (X509_NAME_ENTRY_set(e) != i) return std::nullopt;
    const ASN1_STRING* data = X509_NAME_ENTRY_get_data(e);
    switch (ASN1_STRING_type(data)) {
      case V_ASN1_UTF8STRING:
      case V_ASN1_PRINTABLESTRING:
      case V_ASN1_IA5STRING:
      case V_ASN1_VISIBLESTRING:
      case V_ASN1_T61STRING:  // read as Latin-1
      case V_ASN1_BMPSTRING:
      case V_ASN1_UNIVERSALSTRING:
        break;
      default:
        return std::nullopt;
    }
    unsigned char* utf8 = nullptr;
    const int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len < 0) return std::nullopt;
    std::unique_ptr<unsigned char, OpenSslFree> owner(utf8);
    entries.push_back({OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)),
                       std::string(reinterpret_cast<const char*>(utf8), static_cast<size_t>(len))});
  }
  return entries;
}

// The subject as "/type=value..." for messages.
std::string describe(const std::vector<Entry>& entries) {
  std::string out;
  for (const Entry& e : entries) out += fmt::format("/{}={}", typeName(e.nid), e.value);
  return out;
}

platform::Status checkSubject(const X509_NAME* name, const std::vector<SubjectAttribute>& subject) {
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
    if (got.nid != nidOf(a.type) || (got.value != a.value && got.value != latin1ToUtf8(a.value))) {
      return mismatch();
    }
  }
  if (i != entries->size()) return mismatch();
  return {};
}

std::string describe(const std::vector<SubjectAltName>& names) {
  std::string out;
  for (const SubjectAltName& n : names) {
    if (!out.empty()) out += ",";
    out += (n.kind == SubjectAltName::Kind::kIp ? "IP:" : "DNS:") + n.text;
  }
  return out;
}

// The names of the request's one subjectAltName extension, or nullopt when it has none, more than
// one, or one that holds other kinds of names.
std::optional<std::vector<SubjectAltName>> altNamesOf(X509_REQ* req) {
  using Extensions = std::unique_ptr<STACK_OF(X509_EXTENSION), void (*)(STACK_OF(X509_EXTENSION)*)>;
  Extensions exts(X509_REQ_get_extensions(req),
                  [](STACK_OF(X509_EXTENSION) * e) { sk_X509_EXTENSION_pop_free(e, X509_EXTENSION_free); });
  if (!exts) return std::nullopt;
  int critical = 0;
  std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)> names(
      static_cast<GENERAL_NAMES*>(X509V3_get_d2i(exts.get(), NID_subject_alt_name, &critical, nullptr)),
      GENERAL_NAMES_free);
  if (!names) return std::nullopt;
  std::vector<SubjectAltName> out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names.get(), i);
    if (g->type == GEN_DNS) {
      const ASN1_IA5STRING* s = g->d.dNSName;
      out.push_back({.kind = SubjectAltName::Kind::kDns,
                     .text = std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                         static_cast<size_t>(ASN1_STRING_length(s)))});
    } else if (g->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = g->d.iPAddress;
      std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                        static_cast<size_t>(ASN1_STRING_length(s)));
      char text[INET6_ADDRSTRLEN] = {};
      if (bytes.size() != 4 && bytes.size() != 16) return std::nullopt;
      ::inet_ntop(bytes.size() == 4 ? AF_INET : AF_INET6, bytes.data(), text, sizeof text);
      out.push_back({.kind = SubjectAltName::Kind::kIp, .text = text, .address = std::move(bytes)});
    } else {
      return std::nullopt;
    }
  }
  return out;
}

platform::Status checkAltNames(X509_REQ* req, const std::vector<SubjectAltName>& want) {
  auto got = altNamesOf(req);
  auto same = [](const SubjectAltName& a, const SubjectAltName& b) {
    return a.kind == b.kind &&
           (a.kind == SubjectAltName::Kind::kIp ? a.address == b.address : a.text == b.text);
  };
  if (got && std::equal(got->begin(), got->end(), want.begin(), want.end(), same)) return {};
  if (!got) {
    return platform::Fail(csrError(fmt::format("its subject alternative names are not the ones asked for, {}",
                                               platform::Quote(describe(want)))));
  }
  return platform::Fail(
      csrError(fmt::format("its subject alternative names are {}, not the ones asked for, {}",
                           platform::Quote(describe(*got)), platform::Quote(describe(want)))));
}

}  // namespace

platform::Status CheckKeyAndCsr(const std::string& key_path, const std::string& csr_path,
                                const CsrRequest& request) {
  const bool rsa = request.key.type == KeyType::kRsa;
  auto key_text = platform::ReadRegularFile(key_path, kMaxGeneratedFileBytes);
  if (!key_text) return platform::Fail(platform::Wrapf(key_text.error(), "failed to check the new key: {}"));
  if (key_text->empty()) return platform::Fail(keyError("the file is empty"));
  Pkey key = readKey(*key_text);
  if (!key) {
    return platform::Fail(
        keyError(rsa ? std::string("the file holds no RSA private key")
                     : fmt::format("the file holds no EC private key on {}", request.key.curve)));
  }
  if (auto s = checkKeyType(key.get(), request.key); !s) return s;

  auto csr_text = platform::ReadRegularFile(csr_path, kMaxGeneratedFileBytes);
  if (!csr_text) return platform::Fail(platform::Wrapf(csr_text.error(), "failed to check the new CSR: {}"));
  if (csr_text->empty()) return platform::Fail(csrError("the file is empty"));
  Request req = readRequest(*csr_text);
  if (!req) return platform::Fail(csrError("the file holds no certificate request"));

  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  if (EVP_PKEY_eq(key.get(), pub) != 1) {
    return platform::Fail(csrError("its public key is not the one of the new key"));
  }
  if (!signatureVerifies(req.get(), pub)) return platform::Fail(csrError("its signature does not verify"));
  if (auto s = checkSubject(X509_REQ_get_subject_name(req.get()), request.subject); !s) return s;
  // Without names asked for, those the user's openssl.conf may add are its own affair.
  if (request.alt_names.empty()) return {};
  return checkAltNames(req.get(), request.alt_names);
}

}  // namespace internal
