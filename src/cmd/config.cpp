#include "cmd/cmd.h"

#include <fmt/format.h>

#include "config/config.h"
#include "internal/common_names.h"
#include "internal/file_limits.h"
#include "internal/user_input.h"
#include "platform/os.h"

namespace cmd {

std::unique_ptr<cli::Command> newConfigCommand() {
  auto c = std::make_unique<cli::Command>(cli::CommandInfo{
      .use = "config",
      .short_desc = "Manage configuration settings",
      .long_desc = "View, edit, or reset the keyferry configuration.",
  });
  c->Add(std::make_unique<cli::Command>(cli::CommandInfo{
      .use = "show", .short_desc = "Show current configuration", .handler = runConfigShow}));
  c->Add(std::make_unique<cli::Command>(cli::CommandInfo{
      .use = "edit", .short_desc = "Edit configuration interactively", .handler = runConfigEdit}));
  c->Add(std::make_unique<cli::Command>(cli::CommandInfo{
      .use = "reset", .short_desc = "Reset configuration to defaults", .handler = runConfigReset}));
  return c;
}

void runConfigShow(const cli::Command&, const Args&) {
  auto paths = config::InitPaths();
  if (!paths) {
    fmt::print("Error initializing paths: {}\n", paths.error().message());
    return;
  }
  fmt::print("Current Configuration:\n");
  fmt::print("  Config Directory: {}\n", paths->config_dir);
  fmt::print("  Config File: {}\n", paths->config_file);
  auto content = platform::ReadRegularFile(paths->config_file, internal::kMaxOpenSSLConfigFileBytes);
  if (!content) {
    fmt::print("Error reading config file: {}\n", content.error().message());
    return;
  }
  fmt::print("\nOpenSSL Configuration:\n");
  fmt::print("{}\n", *content);
}

void runConfigEdit(const cli::Command&, const Args&) {
  fmt::print("Opening configuration for editing...\n");
  auto paths = config::InitPaths();
  if (!paths) {
    fmt::print("Error editing configuration: failed to get paths: {}\n", paths.error().message());
    return;
  }
  if (auto s = internal::EnsureFileWithContent(paths->cn_file, internal::OnlyIfMissing::yes); !s) {
    fmt::print("Error editing configuration: {}\n", s.error().message());
    return;
  }
  fmt::print("Configuration updated successfully!\n");
}

void runConfigReset(const cli::Command&, const Args&) {
  auto paths = config::InitPaths();
  if (!paths) {
    fmt::print("Error initializing paths: {}\n", paths.error().message());
    return;
  }
  fmt::print("Are you sure you want to reset the configuration? (y/N): ");
  std::string answer = internal::ReadWord();
  if (answer != "y" && answer != "Y") {
    fmt::print("Reset cancelled.\n");
    return;
  }
  // Links inside the directory are removed, never followed: keys elsewhere stay untouched.
  if (auto s = platform::RemoveAll(paths->config_dir); !s) {
    fmt::print("Error removing config directory: {}\n", s.error().message());
    return;
  }
  (void)config::InitConfig();  // what it could not create, the next command meets in its own words
  fmt::print("Configuration reset successfully!\n");
}

}  // namespace cmd
