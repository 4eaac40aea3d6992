// The configuration directory, first-run setup and the distinguished-name defaults.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {
class Input;
}

namespace config {

struct Paths {
  std::string config_dir;   // <home>/.config/openssl
  std::string config_file;  // <config_dir>/openssl.conf
  std::string cn_file;      // <config_dir>/cn.txt
};

// The three paths; fails only when the home directory cannot be determined.
platform::Result<Paths> InitPaths();

// First-run setup: directory, configuration file (asking for the five values), common-names intake.
platform::Status InitConfig();

// Creates the directory with its parents (0755) only when it does not exist.
platform::Status ensureDirectory(const std::string& path);
// Asks for the five values and writes the configuration file only when it does not exist, whole
// or not at all (a failure to create or write it is also said on standard error); fails without
// writing anything when standard input ends before all five are given.
platform::Status ensureConfigFile(const std::string& path);
platform::Status ensureConfigFile(platform::Input& in, const std::string& path);

struct ConfigValues {
  std::string country, state, locality, org, org_unit;
};
// The record is always usable; on a read failure (a file that is not regular or is larger than
// kMaxOpenSSLConfigFileBytes included) its fields are empty and the error is set.
struct ConfigRead {
  ConfigValues values;
  std::optional<platform::Error> error;
};
ConfigRead ReadConfigValues(const std::string& path);

// Asks until a non-empty trimmed answer arrives; fails when standard input has ended.
platform::Result<std::string> promptRequired(std::string_view prompt);
platform::Result<std::string> promptRequired(platform::Input& in, std::string_view prompt);

}  // namespace config
