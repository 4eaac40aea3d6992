#include "internal/modules.h"

#include "platform/os.h"
#include "platform/shared_object.h"

namespace internal {

namespace {

// Why modules loaded with dlopen: measured on a 2-core VM, a program that links libssh and
// libcrypto takes about 250 page faults to start against 53 without them, and a module with
// libcrypto costs about 230 faults when it is loaded; starting a helper program for the same
// work costs about 270 faults plus the process start. libssh's Kerberos libraries add about 80
// faults more, so `new`, which needs only libcrypto, gets a module of its own.
//
// The modules sit in lib/keyferry/modules beside the program's bin directory (KEYFERRY_MODULE_DIR is
// that path relative to bin), in the build tree as after an install, so one rule finds them in
// both; the path comes from the running program, not from the prefix it was built for.
template <class Module>
platform::Result<const Module*> loadModule(const char* file, const char* entry_name) {
  auto dir = platform::ProgramDir();
  if (!dir) return platform::Fail(platform::Wrapf(dir.error(), "failed to load {}: {}", file));
  const std::string path = platform::JoinPath({*dir, KEYFERRY_MODULE_DIR, file});
  auto entry = platform::LoadSymbol(path, entry_name);
  if (!entry) return platform::Fail(entry.error());
  using Entry = const Module* (*)(const char*);
  const Module* module = reinterpret_cast<Entry>(*entry)(kModuleBuild);
  if (module == nullptr) {
    return platform::Fail(
        platform::Errorf("failed to load {}: it belongs to another build of keyferry", path));
  }
  return module;
}

}  // namespace

platform::Result<const SSHModule*> LoadSSHModule() {
  static const platform::Result<const SSHModule*> loaded =
      loadModule<SSHModule>(kSSHModuleFile, kSSHModuleEntry);
  return loaded;
}

platform::Result<const CryptoModule*> LoadCryptoModule() {
  static const platform::Result<const CryptoModule*> loaded =
      loadModule<CryptoModule>(kCryptoModuleFile, kCryptoModuleEntry);
  return loaded;
}

}  // namespace internal
