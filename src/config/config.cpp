/*
 * Sets up and reads the OpenSSL configuration kept under the home directory. InitPaths derives the
 * directory and its two file paths from the home directory. InitConfig then runs its steps in
 * order: the paths, the directory, the configuration file, then cn.txt. The first step that fails
 * stops the rest and is wrapped with that step's name. ensureConfigFile gets its five values
 * through promptRequired and writes them through a FileReplacement. ReadConfigValues reads the key
 * lines back and does not depend on setup. Both ensureConfigFile and promptRequired have a
 * standard-input overload that hands off to the Input& one, which tests give scripted input.
 */
#include "config/config.h"

#include <array>
#include <cstdio>

#include <fmt/format.h>

#include "internal/common_names.h"
#include "internal/file_limits.h"
#include "platform/input.h"
#include "platform/os.h"
#include "platform/text.h"

namespace config {

// JoinPath builds each path from the home directory, so HOME=/home/ada/ gives
// /home/ada/.config/openssl, with no doubled slash, as the tests expect.
platform::Result<Paths> InitPaths() {
  auto home = platform::UserHomeDir();
  // The "{}" takes the cause's message, giving for example "failed to get user home directory:
  // $HOME is not defined", and the cause is kept below it.
  if (!home) return platform::Fail(platform::Wrapf(home.error(), "failed to get user home directory: {}"));
  Paths p;
  p.config_dir = platform::JoinPath({*home, ".config", "openssl"});
  p.config_file = platform::JoinPath({p.config_dir, "openssl.conf"});
  p.cn_file = platform::JoinPath({p.config_dir, "cn.txt"});
  return p;
}

// The order is needed: the directory must exist before the configuration file and cn.txt are
// created inside it.
platform::Status InitConfig() {
  auto paths = InitPaths();
  if (!paths) {
    return platform::Fail(platform::Errorf("failed to get config paths: {}", paths.error().message()));
  }
  if (auto s = ensureDirectory(paths->config_dir); !s) {
    return platform::Fail(platform::Wrapf(s.error(), "failed to ensure config directory: {}"));
  }
  if (auto s = ensureConfigFile(paths->config_file); !s) {
    return platform::Fail(platform::Wrapf(s.error(), "failed to ensure config file: {}"));
  }
  // kYes leaves an existing cn.txt as it is, so only a first run collects common names.
  if (auto s = internal::EnsureFileWithContent(paths->cn_file, internal::OnlyIfMissing::kYes); !s) {
    // Setup's result is not looked at: the names typed are lost, and that is said here.
    std::fflush(stdout);
    // The flush keeps any prompts still buffered on standard output ahead of this error on
    // standard error.
    fmt::print(stderr, "Error saving common names: {}\n", s.error().message());
    return platform::Fail(platform::Wrapf(s.error(), "failed to ensure cn.txt file: {}"));
  }
  return {};
}

// Any successful Stat counts as done, even for a regular file, so a file in the way returns
// success. Only "does not exist" leads to MkdirAll, which also creates missing parents, for
// example every level of a/b/c.
platform::Status ensureDirectory(const std::string& path) {
  auto st = platform::Stat(path);
  // Anything but "does not exist" is left for the commands to meet in their own words.
  if (st || !st.error().isNotExist()) return {};
  if (auto s = platform::MkdirAll(path, 0755); !s) {
    return platform::Fail(platform::Wrapf(s.error(), "failed to create directory '{}': {}", path));
  }
  return {};
}

platform::Status ensureConfigFile(const std::string& path) {
  return ensureConfigFile(platform::Input::Stdin(), path);
}

// Uses the same existence rule as ensureDirectory. An existing file, even an empty one, is kept,
// and nothing is read from the input.
platform::Status ensureConfigFile(platform::Input& in, const std::string& path) {
  auto st = platform::Stat(path);
  if (st || !st.error().isNotExist()) return {};

  fmt::print("Configuration file not found. Please provide the following details:\n");
  static constexpr std::array<std::string_view, 5> kPrompts = {
      "? Enter Country Code (C): ",
      "? Enter State/Province (ST): ",
      "? Enter Locality/City (L): ",
      "? Enter Organization (O): ",
      "? Enter Organizational Unit (OU): ",
  };
  // The answers are stored in prompt order, which is the order the template below uses. An input
  // that ends at any prompt returns before anything is written.
  std::array<std::string, 5> answers;
  for (size_t i = 0; i < kPrompts.size(); ++i) {
    auto answer = promptRequired(in, kPrompts[i]);
    if (!answer) return platform::Fail(answer.error());
    answers[i] = std::move(*answer);
  }
  // The answers are fmt arguments and not part of the format string, so a brace in an answer, as
  // in "Acme {} Corp", is copied as it is.
  const std::string text = fmt::format(
      "\n"
      "[ req ]\n"
      "default_bits        = 2048\n"
      "default_keyfile     = openssl-default.key\n"
      "distinguished_name  = req_distinguished_name\n"
      "prompt              = no\n"
      "\n"
      "[ req_distinguished_name ]\n"
      "C  = {}\n"
      "ST = {}\n"
      "L  = {}\n"
      "O  = {}\n"
      "OU = {}\n",
      answers[0], answers[1], answers[2], answers[3], answers[4]);

  // Written whole or not at all: an empty or half-written file left by a full disk would never be
  // asked for again and would give every later CSR empty values. Setup's result is not looked at,
  // so the failure is said here.
  auto failed = [](platform::Error e) {
    fmt::print(stderr, "Error writing config file: {}\n", e.message());
    return platform::Fail(std::move(e));
  };
  // Begin creates a temporary file named from the target (".openssl.conf.tmp-…") in the same
  // directory, and Commit writes the text and puts it in place. 0666 is reduced by the umask.
  auto replacement = platform::FileReplacement::Begin(path, 0666);
  if (!replacement) {
    return failed(platform::Wrapf(replacement.error(), "failed to create config file '{}': {}", path));
  }
  if (auto written = replacement->Commit(text); !written) {
    return failed(platform::Wrapf(written.error(), "failed to write to config file '{}': {}", path));
  }
  return {};
}

// Reads every line whatever its section. The key is the trimmed text before the first '=' and must
// match C, ST, L, O or OU exactly, including case. The value is the trimmed rest, so "O = a=b # x"
// gives org "a=b # x". A later line overwrites an earlier one, even with an empty value. Lines
// without '=' are skipped.
ConfigRead ReadConfigValues(const std::string& path) {
  ConfigRead out;
  // The size limit is enforced by the reader, so an oversized or non-regular file ends up as the
  // error here.
  auto lines = platform::LineReader::Open(path, internal::kMaxOpenSSLConfigFileBytes);
  if (!lines) {
    out.error = lines.error();
    return out;
  }
  ConfigValues v;
  while (true) {
    auto next = lines->Next();
    // A failure part way through returns only the error; the values read so far are dropped and
    // out.values stays empty.
    if (!next) {
      out.error = next.error();
      return out;
    }
    // An empty optional marks the end of the file.
    if (!*next) break;
    std::string_view line = platform::TrimSpace(**next);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = platform::TrimSpace(line.substr(0, eq));
    std::string value(platform::TrimSpace(line.substr(eq + 1)));
    if (key == "C") {
      v.country = std::move(value);
    } else if (key == "ST") {
      v.state = std::move(value);
    } else if (key == "L") {
      v.locality = std::move(value);
    } else if (key == "O") {
      v.org = std::move(value);
    } else if (key == "OU") {
      v.org_unit = std::move(value);
    }
  }
  out.values = std::move(v);
  return out;
}

platform::Result<std::string> promptRequired(std::string_view prompt) {
  return promptRequired(platform::Input::Stdin(), prompt);
}

// The prompt is flushed before each blocking read so it shows first. A blank or whitespace-only
// answer prints the notice and asks again. For example, input "\n \t\n  US  \n" asks three times
// and returns "US".
platform::Result<std::string> promptRequired(platform::Input& in, std::string_view prompt) {
  while (true) {
    fmt::print("{}", prompt);
    std::fflush(stdout);
    // Reads like UserCommandInput, but must tell an ended input from an empty line.
    auto line = in.ReadLine();
    // ReadLine returning nothing means the input has ended, so it fails instead of looping
    // forever.
    if (!line) return platform::Fail(platform::Error("standard input ended before a value was entered"));
    std::string_view answer = platform::TrimSpace(*line);
    if (!answer.empty()) return std::string(answer);
    fmt::print("  This field is required.\n");
  }
}

}  // namespace config
