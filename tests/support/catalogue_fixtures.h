// Helpers for the tests of the configuration store and the catalogue commands: captured
// standard output, scripted input, and runs without root's privileges.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/input.h"
#include "platform/os.h"
#include "support/harness.h"

namespace testing_support {

// Sends file descriptor 1 to a temporary file until Finish(), which returns what was printed.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;
  std::string Finish();

 private:
  platform::Fd saved_;
  platform::Fd file_;
};

// A platform::Input that reads the given bytes and then reaches the end of the input.
class ScriptedInput {
 public:
  explicit ScriptedInput(std::string_view data);
  platform::Input& in() { return *input_; }

 private:
  platform::Fd fd_;
  std::unique_ptr<platform::Input> input_;
};

// `mode` as the process's file-creation mask leaves it.
mode_t Masked(mode_t mode);

// The uid and gid that permission tests run as: nobody when the tests run as root (root passes
// every permission check), else the current user.
uid_t UnprivilegedUid();
gid_t UnprivilegedGid();
// Hands the tree to UnprivilegedUid() and opens `root`'s parents for it to walk through.
void GiveToUnprivileged(const std::string& root);

// Runs `body` in a child process with the unprivileged ids and returns the text it returned
// (the child's exit status is 0 when it could run at all).
std::string RunUnprivileged(const std::function<std::string()>& body);

// keyferry run with HOME=home as the unprivileged user.
RunResult RunKeyferryUnprivileged(const std::string& home, std::vector<std::string> args,
                                  std::optional<std::string> stdin_data = std::nullopt);

}  // namespace testing_support
