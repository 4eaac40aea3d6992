#include "internal/csr_check.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "internal/file_limits.h"
#include "platform/os.h"
#include "platform/text.h"

namespace internal {

namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Request = std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)>;
using Bn = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

platform::Error keyError(std::string_view cause) {
  return platform::Errorf("failed to check the new key: {}", cause);
}
platform::Error csrError(std::string_view cause) {
  return platform::Errorf("failed to check the new CSR: {}", cause);
}

Bio memoryBio(const std::string& text) {
  return Bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
}

// openssl req -nodes writes no encrypted file; without this libcrypto would ask for a pass
// phrase on the terminal.
int refusePassphrase(char*, int, int, void*) { return -1; }

// The RSA private key of the first key block, or null.
PKey readRsaKey(const std::string& text) {
  Bio bio = memoryBio(text);
  PKey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, nullptr) : nullptr, EVP_PKEY_free);
  if (key && EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) key.reset();
  return key;
}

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

// The certificate request of the first request block when it carries an RSA public key, or null.
Request readRsaRequest(const std::string& text) {
  Bio bio = memoryBio(text);
  Request req(bio ? PEM_read_bio_X509_REQ(bio.get(), nullptr, refusePassphrase, nullptr) : nullptr,
              X509_REQ_free);
  const EVP_PKEY* pub = req ? X509_REQ_get0_pubkey(req.get()) : nullptr;
  if (pub == nullptr || EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA) req.reset();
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
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> owner(utf8,
                                                                    [](unsigned char* p) { OPENSSL_free(p); });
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

}  // namespace

platform::Status CheckKeyAndCsr(const std::string& key_path, const std::string& csr_path,
                                const std::vector<SubjectAttribute>& subject) {
  auto key_text = platform::ReadRegularFile(key_path, kMaxGeneratedFileBytes);
  if (!key_text) return platform::Fail(platform::Wrapf(key_text.error(), "failed to check the new key: {}"));
  if (key_text->empty()) return platform::Fail(keyError("the file is empty"));
  PKey key = readRsaKey(*key_text);
  if (!key) return platform::Fail(keyError("the file holds no RSA private key"));

  auto csr_text = platform::ReadRegularFile(csr_path, kMaxGeneratedFileBytes);
  if (!csr_text) return platform::Fail(platform::Wrapf(csr_text.error(), "failed to check the new CSR: {}"));
  if (csr_text->empty()) return platform::Fail(csrError("the file is empty"));
  Request req = readRsaRequest(*csr_text);
  if (!req) return platform::Fail(csrError("the file holds no certificate request"));

  if (!factorsGiveModulus(key.get())) {
    return platform::Fail(keyError("the file holds no consistent RSA private key"));
  }
  EVP_PKEY* pub = X509_REQ_get0_pubkey(req.get());
  if (EVP_PKEY_eq(key.get(), pub) != 1) {
    return platform::Fail(csrError("its public key is not the one of the new key"));
  }
  if (!signatureVerifies(req.get(), pub)) return platform::Fail(csrError("its signature does not verify"));
  return checkSubject(X509_REQ_get_subject_name(req.get()), subject);
}

}  // namespace internal
