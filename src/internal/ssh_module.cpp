// The entry of lib/keyferry/modules/ssh.so: deploy's certificate check and remote session.
#include <cstring>

#include "internal/modules.h"

namespace internal {

namespace {

class Module final : public SSHModule {
 public:
  // Both overrides forward to the free functions in internal.
  platform::Status CheckCertificateFiles(const LocalCertificateFiles& files) const noexcept override {
    return internal::CheckCertificateFiles(files);
  }
  bool Deploy(const DeployRequest& request) const noexcept override { return RunDeployment(request); }
};

}  // namespace

}  // namespace internal

extern "C" __attribute__((visibility("default"))) const internal::SSHModule* keyferry_ssh_module(
    const char* build) {
  // One module object is built on the first call and lives until the program ends.
  static const internal::Module module;
  // A caller of another module build gets null, so only a matching build calls into the module.
  return std::strcmp(build, internal::kModuleBuild) == 0 ? &module : nullptr;
}
