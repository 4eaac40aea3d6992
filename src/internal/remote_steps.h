// Several remote steps joined into one command, so that a step that needs the result of the one
// before it costs no extra round trip: the remote shell runs each step only when the one before
// it succeeded, and reports every step's exit status and output apart, behind a marker line that
// holds a random nonce.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ssh.h"
#include "platform/error.h"

namespace internal {

// What one marker reported: the step's tag, its exit status and its output (standard error
// merged in the order it was written).
struct StepReport {
  std::string tag;
  int status = 0;
  std::string output;
};

struct MarkedOutput {
  std::vector<StepReport> reports;
  std::string rest;  // output after the last marker: that of a step that did not report
};

// Splits the output of a joined command at the marker lines ("<nonce> <tag> <status>").
MarkedOutput SplitAtMarkers(std::string_view output, std::string_view nonce);

// A fresh nonce for the markers of one command: 32 hex digits.
std::string NewNonce();

// Names a step works with that must not stay behind should the step be cut short: files of the
// SSH user, and files only root may remove.
struct StepLeftovers {
  std::vector<std::string> own;
  std::vector<std::string> root;
};

// A remote command that runs the steps in order, each only when the one before it succeeded.
struct JoinedCommand {
  std::string command;  // sh -c '...'
  std::string nonce;
  std::vector<StepLeftovers> leftovers;  // one per step
};

// The steps as one command. `stage(path)` gives the hidden name beside a path under which a step
// stages a copy before renaming it over the path.
JoinedCommand JoinSteps(const std::vector<RemoteStep>& steps,
                        const std::function<std::string(std::string_view)>& stage);

// How a joined command ended.
struct StepEnd {
  std::optional<platform::Error> cause;  // nullopt: it ended normally
  bool started = true;                   // false: it never ran, and the cause is the whole error
};

struct StepOutcome {
  std::vector<platform::Status> statuses;  // one per step that ran, in order
  bool cut_short = false;                  // a step was running when the command ended without its report
};

// What the steps' reports say; stops after the first failure. How the command ended is blamed on
// the step that was running when it ended without that step's report.
StepOutcome StepResults(const std::vector<RemoteStep>& steps, const MarkedOutput& out, const StepEnd& end);

}  // namespace internal
