// Runs the command-line parser on a command tree with its output kept, for the tests of the
// parser and of the tool's own tree.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/cli.h"

namespace testing_support {

struct CliRun {
  std::string out, err;
  std::optional<std::string> error;  // message of the returned error
};

inline CliRun RunCli(cli::Command& root, const std::vector<std::string>& args) {
  CliRun r;
  if (auto status = cli::Execute(root, args, cli::Output{.out = &r.out, .err = &r.err}); !status) {
    r.error = status.error().message();
  }
  return r;
}

// The words as "[a][b]", for traces.
inline std::string BracketWords(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += "[" + w + "]";
  return s;
}

}  // namespace testing_support
