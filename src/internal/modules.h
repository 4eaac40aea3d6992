// The code that needs libssh or libcrypto, built as shared objects that keyferry loads only
// when a command first needs them, so that every other command starts without mapping those
// libraries (and the Kerberos libraries libssh pulls in).
//
// Both sides are built together by the same compiler, so C++ types cross between them; each
// side carries its own copy of the C++ runtime, so nothing thrown crosses (every entry is
// noexcept) and what one side allocates the other frees only through glibc's malloc.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cert_check.h"
#include "internal/csr_check.h"
#include "internal/deploy.h"
#include "internal/ssh.h"
#include "platform/error.h"

namespace internal {

// What `deploy` needs of libssh and libcrypto (lib/keyferry/modules/ssh.so).
class SSHModule {
 public:
  // CheckCertificateFiles.
  virtual platform::Status CheckCertificateFiles(const LocalCertificateFiles& files) const noexcept = 0;
  // RunDeployment with the default options.
  virtual bool Deploy(const DeployRequest& request) const noexcept = 0;

 protected:
  ~SSHModule() = default;
};

inline constexpr char kSSHModuleFile[] = "ssh.so";
// Its one exported function, `const SSHModule* keyferry_ssh_module(const char* build)`: the
// module, or nullptr when `build` is not kModuleBuild as the module was built with it.
inline constexpr char kSSHModuleEntry[] = "keyferry_ssh_module";

// What `new` needs of libcrypto after openssl has run (lib/keyferry/modules/crypto.so).
class CryptoModule {
 public:
  // CheckKeyAndCsr.
  virtual platform::Status CheckKeyAndCsr(const std::string& key_path, const std::string& csr_path,
                                          const CsrRequest& request) const noexcept = 0;

 protected:
  ~CryptoModule() = default;
};

inline constexpr char kCryptoModuleFile[] = "crypto.so";
// `const CryptoModule* keyferry_crypto_module(const char* build)`, as for the SSH module.
inline constexpr char kCryptoModuleEntry[] = "keyferry_crypto_module";

// What program and modules must agree on: keyferry's version and a revision of these classes,
// raised whenever they change.
inline constexpr char kModuleBuild[] = KEYFERRY_VERSION "/2";

// The SSH module from the program's own lib/keyferry/modules, loaded on the first call.
// Fails with "failed to load <path>: <reason>" when it is missing, is no module of this build
// or cannot be loaded.
platform::Result<const SSHModule*> LoadSSHModule();
// The same for the crypto module.
platform::Result<const CryptoModule*> LoadCryptoModule();

}  // namespace internal
