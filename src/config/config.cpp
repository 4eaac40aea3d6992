#include "config/config.h"

namespace config {
// Placeholder bodies; replaced by the configuration store.
platform::Result<Paths> InitPaths() { return platform::Fail(platform::Error("not yet")); }
platform::Status InitConfig() { return {}; }
platform::Status ensureDirectory(const std::string&) { return {}; }
platform::Status ensureConfigFile(const std::string&) { return {}; }
ConfigRead ReadConfigValues(const std::string&) { return {}; }
platform::Result<std::string> promptRequired(std::string_view) { return platform::Fail(platform::Error("eof")); }
platform::Result<std::string> promptRequired(platform::Input&, std::string_view) {
  return platform::Fail(platform::Error("eof"));
}
}  // namespace config
