// The entry of lib/keyferry/modules/ssh.so: deploy's certificate check and remote session.
#include <cstring>

#include "internal/modules.h"

namespace internal {

namespace {

class Session final : public DeploySession {
 public:
  explicit Session(SSHClient client) : client_(std::move(client)) {}

  platform::Status Deploy(const RemoteFileSet& remote, const std::string& cert_dir,
                          std::string_view domain) noexcept override {
    return DeploySSLCertificates(client_, remote, cert_dir, domain);
  }
  platform::Status Validate(std::string_view server_type) noexcept override {
    return ValidateSSLConfig(client_, server_type);
  }
  platform::Status Reload(std::string_view server_type) noexcept override {
    return ReloadWebServer(client_, server_type);
  }
  void Close() noexcept override { client_.Close(); }

 private:
  SSHClient client_;
};

class Module final : public SSHModule {
 public:
  platform::Status CheckCertificateFiles(const LocalCertificateFiles& files) const noexcept override {
    return internal::CheckCertificateFiles(files);
  }
  platform::Result<std::unique_ptr<DeploySession>> Connect(const SSHConfig& config) const noexcept override {
    auto client = NewSSHClient(config);
    if (!client) return platform::Fail(client.error());
    return std::make_unique<Session>(std::move(*client));
  }
};

}  // namespace

}  // namespace internal

extern "C" __attribute__((visibility("default"))) const internal::SSHModule* keyferry_ssh_module(
    const char* build) {
  static const internal::Module module;
  return std::strcmp(build, internal::kModuleBuild) == 0 ? &module : nullptr;
}
