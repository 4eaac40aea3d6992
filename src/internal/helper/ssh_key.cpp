// Private keys for libssh. libcrypto decodes the base64 of a block, writes the PEM that libssh is
// handed, and derives an Ed25519 public key. What no library call does as needed here stays by
// hand:
// - the PEM framing (the first well-formed block, its headers, its body lines): libcrypto's
//   PEM_read_bio_ex stops at the first malformed block instead of trying the next one and reads
//   a blank line in the body as the end of headers, so the causes of the key errors would change;
// - the Ed25519 seed inside PKCS#8: libcrypto 3.0 refuses version 2 (RFC 5958), which carries
//   the public key as well;
// - OpenSSH's own key format, written for the one key form libssh cannot use as it reads it;
// - a look into an unencrypted OpenSSH key for a key type libssh leaks memory on.
#include <libssh/libssh.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <memory>
#include <optional>

#include "internal/helper/openssl_util.h"
#include "internal/helper/ssh.h"
#include "platform/text.h"

namespace internal {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The bytes as one PEM block without headers, the way libssh takes a key.
std::string encodePem(const std::string& type, std::string_view bytes) {
  openssl::Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio(bio.get(), type.c_str(), "", reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<long>(bytes.size())) <= 0) {
    return "";
  }
  char* text = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &text);
  return std::string(text, static_cast<size_t>(len));
}

// Splits off the next line (without its line feed).
std::string_view nextLine(std::string_view& rest) {
  size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

// Decodes the block that starts at `rest` (just after its BEGIN line); nullopt when it is malformed.
std::optional<PemBlock> decodeBlockBody(std::string type, std::string_view rest) {
  PemBlock block{.type = std::move(type)};
  // Headers ("Name: value") come first and end at a blank line or the first line without a colon.
  while (!rest.empty()) {
    std::string_view probe = rest;
    std::string_view line = trimRight(nextLine(probe));
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.starts_with("-----")) break;
    std::string_view name = platform::TrimSpace(line.substr(0, colon));
    std::string_view value = platform::TrimSpace(line.substr(colon + 1));
    block.headers.emplace_back(std::string(name), std::string(value));
    rest = probe;
  }
  if (!block.headers.empty()) {
    std::string_view probe = rest;
    if (trimRight(nextLine(probe)).empty()) rest = probe;
  }
  const std::string end = "-----END " + block.type + "-----";
  std::string body;
  while (!rest.empty()) {
    std::string_view line = trimRight(nextLine(rest));
    if (line == end) {
      auto bytes = openssl::DecodeBase64(body);
      if (!bytes) return std::nullopt;
      block.bytes = std::move(*bytes);
      return block;
    }
    if (line.starts_with("-----")) return std::nullopt;
    body += line;
  }
  return std::nullopt;
}

// The first well-formed PEM block; text around and between blocks is skipped.
std::optional<PemBlock> firstPemBlock(std::string_view data) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  std::string_view rest = data;
  while (!rest.empty()) {
    std::string_view line = trimRight(nextLine(rest));
    if (!line.starts_with(kBegin) || !line.ends_with(kDashes) ||
        line.size() < kBegin.size() + kDashes.size()) {
      continue;
    }
    std::string type(line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size()));
    if (auto block = decodeBlockBody(std::move(type), rest)) return block;
  }
  return std::nullopt;
}

// --- Ed25519 keys in PKCS#8 form.

// Reads one DER element with the given tag and gives its contents.
std::optional<std::string_view> readDer(std::string_view& in, uint8_t tag) {
  if (in.size() < 2 || static_cast<uint8_t>(in[0]) != tag) return std::nullopt;
  size_t len = static_cast<uint8_t>(in[1]);
  size_t header = 2;
  if (len & 0x80) {
    size_t count = len & 0x7f;
    if (count == 0 || count > 2 || in.size() < 2 + count) return std::nullopt;
    len = 0;
    for (size_t i = 0; i < count; ++i) len = (len << 8) | static_cast<uint8_t>(in[2 + i]);
    header += count;
  }
  if (in.size() - header < len) return std::nullopt;
  std::string_view content = in.substr(header, len);
  in.remove_prefix(header + len);
  return content;
}

constexpr size_t kEd25519Len = 32;

// The 32-byte seed of a PKCS#8 Ed25519 key, or nullopt for any other key.
std::optional<std::string> ed25519Pkcs8Seed(std::string_view der) {
  constexpr std::string_view kEd25519Oid = "\x2b\x65\x70";  // 1.3.101.112
  std::string_view in = der;
  auto info = readDer(in, 0x30);
  if (!info) return std::nullopt;
  if (!readDer(*info, 0x02)) return std::nullopt;  // version
  auto algorithm = readDer(*info, 0x30);
  if (!algorithm) return std::nullopt;
  auto oid = readDer(*algorithm, 0x06);
  if (!oid || *oid != kEd25519Oid) return std::nullopt;
  auto wrapped = readDer(*info, 0x04);
  if (!wrapped) return std::nullopt;
  auto seed = readDer(*wrapped, 0x04);
  if (!seed || seed->size() != kEd25519Len) return std::nullopt;
  return std::string(*seed);
}

// The public half of an Ed25519 seed; libssh imports such keys without deriving it.
std::optional<std::string> ed25519PublicKey(std::string_view seed) {
  openssl::Pkey key(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
  if (!key) return std::nullopt;
  std::array<unsigned char, kEd25519Len> pub{};
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size()) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(pub.data()), pub.size());
}

void putUint32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

void putString(std::string& out, std::string_view s) {
  putUint32(out, static_cast<uint32_t>(s.size()));
  out += s;
}

// The same key as an unencrypted key in OpenSSH's own format, which libssh loads completely.
std::string openSSHEd25519Key(std::string_view seed, std::string_view pub) {
  std::string pubBlob;
  putString(pubBlob, "ssh-ed25519");
  putString(pubBlob, pub);

  std::string secret;
  putUint32(secret, 0);  // the two check words only matter for encrypted keys
  putUint32(secret, 0);
  putString(secret, "ssh-ed25519");
  putString(secret, pub);
  putString(secret, std::string(seed) + std::string(pub));
  putString(secret, "");  // comment
  for (char pad = 1; secret.size() % 8 != 0; ++pad) secret += pad;

  std::string blob = "openssh-key-v1";
  blob += '\0';
  putString(blob, "none");
  putString(blob, "none");
  putString(blob, "");
  putUint32(blob, 1);
  putString(blob, pubBlob);
  putString(blob, secret);
  return encodePem("OPENSSH PRIVATE KEY", blob);
}

// libssh 0.10 leaks the key-type text of an unencrypted OpenSSH key whose private part names a
// type it does not know. Such a key cannot be loaded anyway, so it is refused before libssh reads
// it. False also for a container too short to hold that part.
bool opensshPrivateTypeKnown(std::string_view blob) {
  constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  if (blob.substr(0, kMagic.size()) != kMagic) return false;
  std::string_view in = blob.substr(kMagic.size());
  auto u32 = [&in]() -> std::optional<uint32_t> {
    if (in.size() < 4) return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(in[i]);
    in.remove_prefix(4);
    return v;
  };
  auto str = [&in, &u32]() -> std::optional<std::string_view> {
    auto len = u32();
    if (!len || *len > in.size()) return std::nullopt;
    std::string_view v = in.substr(0, *len);
    in.remove_prefix(*len);
    return v;
  };
  auto cipher = str();
  if (!cipher) return false;
  if (*cipher != "none") return true;  // encrypted: the pass-phrase refusal decides
  if (!str() || !str()) return false;  // kdf name and options
  auto count = u32();
  if (!count || *count != 1 || !str()) return false;  // one public key
  auto secret = str();
  if (!secret) return false;
  in = *secret;
  if (!u32() || !u32()) return false;  // check words
  auto type = str();
  return type && ssh_key_type_from_name(std::string(*type).c_str()) != SSH_KEYTYPE_UNKNOWN;
}

int refusePassphrase(const char*, char*, size_t, int, int, void* userdata) {
  *static_cast<bool*>(userdata) = true;
  return -1;
}

}  // namespace

void SSHKeyFree::operator()(ssh_key_struct* key) const { ssh_key_free(key); }

platform::Result<PemBlock> ClassifyPrivateKey(std::string_view data) {
  auto block = firstPemBlock(data);
  if (!block) return platform::Fail(platform::Error("ssh: no key found"));
  for (const auto& [name, value] : block->headers) {
    if (name == "Proc-Type" && value.find("ENCRYPTED") != std::string::npos) {
      return platform::Fail(platform::Error("ssh: this private key is passphrase protected"));
    }
  }
  static constexpr std::array<std::string_view, 5> kKeyTypes = {
      "RSA PRIVATE KEY", "PRIVATE KEY", "EC PRIVATE KEY", "DSA PRIVATE KEY", "OPENSSH PRIVATE KEY"};
  for (std::string_view known : kKeyTypes) {
    if (block->type == known) return std::move(*block);
  }
  return platform::Fail(platform::Errorf("ssh: unsupported key type {}", platform::Quote(block->type)));
}

platform::Result<SSHKey> parsePrivateKey(std::string_view data) {
  auto block = ClassifyPrivateKey(data);
  if (!block) return platform::Fail(block.error());

  // libssh sees only the first block, without its headers.
  std::string pem;
  if (block->type == "PRIVATE KEY") {
    if (auto seed = ed25519Pkcs8Seed(block->bytes)) {
      auto pub = ed25519PublicKey(*seed);
      if (!pub) {
        return platform::Fail(platform::Error(
            "ssh: cannot load an Ed25519 key in PKCS#8 form here; use a key in OpenSSH form"));
      }
      pem = openSSHEd25519Key(*seed, *pub);
    }
  }
  if (pem.empty()) pem = encodePem(block->type, block->bytes);
  if (block->type == "OPENSSH PRIVATE KEY" && !opensshPrivateTypeKnown(block->bytes)) {
    return platform::Fail(
        platform::Errorf("ssh: invalid key data in the {} block", platform::Quote(block->type)));
  }

  // The callback refuses every passphrase request: without it an encrypted key makes
  // OpenSSL prompt on the terminal.
  bool asked = false;
  ssh_key raw = nullptr;
  int rc = ssh_pki_import_privkey_base64(pem.c_str(), nullptr, refusePassphrase, &asked, &raw);
  SSHKey key(raw);
  if (asked) return platform::Fail(platform::Error("ssh: this private key is passphrase protected"));
  if (rc != SSH_OK || !key) {
    return platform::Fail(
        platform::Errorf("ssh: invalid key data in the {} block", platform::Quote(block->type)));
  }
  // A key without its public half imports fine but fails at log-in with a misleading text.
  ssh_key pub = nullptr;
  rc = ssh_pki_export_privkey_to_pubkey(key.get(), &pub);
  SSHKey pub_owner(pub);
  if (rc != SSH_OK) {
    return platform::Fail(platform::Errorf("ssh: cannot derive the public key from the {} block",
                                           platform::Quote(block->type)));
  }
  return key;
}

}  // namespace internal
