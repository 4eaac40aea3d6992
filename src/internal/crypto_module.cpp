// The entry of lib/keyferry/modules/crypto.so: the check of the key and CSR that `new` made.
#include <cstring>

#include "internal/modules.h"

namespace internal {

namespace {

class Module final : public CryptoModule {
 public:
  platform::Status CheckKeyAndCsr(const std::string& key_path, const std::string& csr_path,
                                  const CsrRequest& request) const noexcept override {
    return internal::CheckKeyAndCsr(key_path, csr_path, request);
  }
};

}  // namespace

}  // namespace internal

extern "C" __attribute__((visibility("default"))) const internal::CryptoModule* keyferry_crypto_module(
    const char* build) {
  static const internal::Module module;
  return std::strcmp(build, internal::kModuleBuild) == 0 ? &module : nullptr;
}
