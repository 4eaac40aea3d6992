#include "cmd/cmd.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "internal/common_names.h"
#include "internal/file_limits.h"
#include "internal/user_input.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/text.h"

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

namespace {

// What `config edit` compares before and after: the text of the configuration file, and which
// common-names file is there with what size and time (the intake only adds to it).
struct Snapshot {
  std::optional<std::string> config;
  std::optional<std::tuple<ino_t, off_t, long, long>> cn;
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const config::Paths& paths) {
  Snapshot s;
  if (auto text = platform::ReadRegularFile(paths.config_file, internal::kMaxOpenSSLConfigFileBytes)) {
    s.config = std::move(*text);
  }
  if (auto st = platform::Stat(paths.cn_file)) {
    s.cn = std::tuple{st->st_ino, st->st_size, static_cast<long>(st->st_mtim.tv_sec), st->st_mtim.tv_nsec};
  }
  return s;
}

// $VISUAL, else $EDITOR, else vi, split into words at blanks (no shell runs it).
std::vector<std::string> editorCommand() {
  for (const char* name : {"VISUAL", "EDITOR"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    std::vector<std::string> words = platform::Fields(value);
    if (!words.empty()) return words;
  }
  return {"vi"};
}

struct Contents {
  size_t domains = 0;
  size_t keys = 0;
};

// The private keys below `dir`: key.pem and legacy *.key files, those kept under previous/ too.
// Links are not followed, as the removal follows none.
void countKeys(const std::string& dir, int depth, Contents& c) {
  auto entries = platform::ReadDir(dir);
  if (!entries) return;
  for (const platform::DirEntry& e : *entries) {
    if (e.kind == platform::FileKind::kDirectory && depth < 8) countKeys(platform::JoinPath({dir, e.name}), depth + 1, c);
    if (e.kind == platform::FileKind::kRegular && (e.name == "key.pem" || e.name.ends_with(".key"))) ++c.keys;
  }
}

// The domain directories (every directory, as the removal takes them all) and private keys in
// the configuration directory.
Contents contentsOf(const std::string& config_dir) {
  Contents c;
  auto entries = platform::ReadDir(config_dir);
  if (!entries) return c;
  for (const platform::DirEntry& e : *entries) {
    if (e.kind != platform::FileKind::kDirectory) continue;
    ++c.domains;
    countKeys(platform::JoinPath({config_dir, e.name}), 0, c);
  }
  return c;
}

std::string counted(size_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

int runConfigShow(const cli::Command&, const Args&) {
  auto paths = initPaths();
  if (!paths) return cli::kExitFailed;
  fmt::print("Current Configuration:\n");
  fmt::print("  Config Directory: {}\n", paths->config_dir);
  fmt::print("  Config File: {}\n", paths->config_file);
  auto content = platform::ReadRegularFile(paths->config_file, internal::kMaxOpenSSLConfigFileBytes);
  if (!content) {
    fmt::print("Error reading config file: {}\n", content.error().message());
    return cli::kExitFailed;
  }
  fmt::print("\nOpenSSL Configuration:\n");
  fmt::print("{}\n", *content);
  return cli::kExitOk;
}

int runConfigEdit(const cli::Command&, const Args&) {
  fmt::print("Opening configuration for editing...\n");
  auto paths = config::InitPaths();
  if (!paths) {
    fmt::print("Error editing configuration: failed to get paths: {}\n", paths.error().message());
    return cli::kExitFailed;
  }
  const Snapshot before = snapshot(*paths);
  if (auto s = internal::EnsureFileWithContent(paths->cn_file, internal::OnlyIfMissing::kYes); !s) {
    fmt::print("Error editing configuration: {}\n", s.error().message());
    return cli::kExitFailed;
  }
  // Only a person at a terminal can use an editor; a script keeps the intake alone.
  if (platform::AtTerminal()) {
    std::vector<std::string> editor = editorCommand();
    std::vector<std::string> args(editor.begin() + 1, editor.end());
    args.push_back(paths->config_file);
    if (auto s = platform::RunAttached(editor.front(), args); !s) {
      fmt::print("Error editing configuration: failed to run the editor {}: {}\n",
                 platform::Quote(editor.front()), s.error().message());
      return cli::kExitFailed;
    }
  }
  if (snapshot(*paths) == before) {
    fmt::print("Configuration unchanged.\n");
    return cli::kExitOk;
  }
  fmt::print("Configuration updated successfully!\n");
  return cli::kExitOk;
}

int runConfigReset(const cli::Command&, const Args&) {
  auto paths = initPaths();
  if (!paths) return cli::kExitFailed;
  const Contents contents = contentsOf(paths->config_dir);
  fmt::print("This deletes {} and everything in it: {} and {}.\n", paths->config_dir,
             counted(contents.domains, "domain directory", "domain directories"),
             counted(contents.keys, "private key", "private keys"));
  fmt::print("Are you sure you want to reset the configuration? (y/N): ");
  std::string answer = internal::ReadWord();
  if (answer != "y" && answer != "Y") {
    fmt::print("Reset cancelled.\n");
    return cli::kExitFailed;  // not done: the answer was no
  }
  // Links inside the directory are removed, never followed: keys elsewhere stay untouched.
  if (auto s = platform::RemoveAll(paths->config_dir); !s) {
    fmt::print("Error removing config directory: {}\n", s.error().message());
    return cli::kExitFailed;
  }
  (void)config::InitConfig();  // what it could not create, the next command meets in its own words
  fmt::print("Configuration reset successfully!\n");
  return cli::kExitOk;
}

}  // namespace cmd
