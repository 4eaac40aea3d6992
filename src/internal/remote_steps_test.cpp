/*
 * Table-driven gtest cases check the two halves of reading a joined command's result.
 * SplitAtMarkers cases feed raw output and compare each report's tag, status and output, plus the
 * rest after the last marker. StepResults cases feed already split reports and how the command
 * ended, for a place step followed by a backup step. They compare each step's error text, whether
 * the last failure counts as not-exist, and cut_short.
 */
#include "internal/remote_steps.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace internal {
namespace {

TEST(SplitAtMarkers, GivesEachStepItsOwnOutput) {
  // The case with "0123abce" differs from this nonce only in its last digit, so its line stays
  // plain output.
  const std::string n = "0123abcd";
  struct Case {
    std::string name, output;
    std::vector<StepReport> want;
    std::string rest;
  };
  // A marker need not start a line: text before it on the same line is that step's output. A
  // status that is not a number, or one as large as 99999, becomes -1.
  const std::vector<Case> cases = {
      {"two steps, the second cut short",
       "cp: cannot stat 'x': No such file or directory\n0123abcd 0b 1\n0123abcd 0e 1\nmv: partial",
       {{"0b", 1, "cp: cannot stat 'x': No such file or directory\n"}, {"0e", 1, ""}},
       "mv: partial"},
      {"output without a line end before the marker",
       "no newline0123abcd 1m 0\n",
       {{"1m", 0, "no newline"}},
       ""},
      {"a status that no shell gives",
       "0123abcd 0b x1\n0123abcd 0e 99999\n",
       {{"0b", -1, ""}, {"0e", -1, ""}},
       ""},
      {"another nonce is output", "0123abce 0b 0\n", {}, "0123abce 0b 0\n"},
      {"a marker not yet ended by its line end", "0123abcd 0b 0", {}, "0123abcd 0b 0"},
      {"nothing", "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MarkedOutput out = SplitAtMarkers(c.output, n);
    ASSERT_EQ(out.reports.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(out.reports[i].tag, c.want[i].tag);
      EXPECT_EQ(out.reports[i].status, c.want[i].status);
      EXPECT_EQ(out.reports[i].output, c.want[i].output);
    }
    EXPECT_EQ(out.rest, c.rest);
  }
}

TEST(StepResults, BlameWhatFailedOnTheStepThatFailed) {
  // Each report's tag begins with its step's index: "0m" reports the place step, "1b" and "1e" the
  // backup step.
  const std::vector<RemoteStep> steps = {
      PlaceStep{{.temp = "/tmp/t", .remote_path = "/etc/ssl/a.crt"}, TargetDir::kExists},
      BackupStep{"/etc/ssl/b.crt"}};
  const platform::Error lost("Socket error: disconnected");
  struct Case {
    std::string name;
    MarkedOutput out;
    StepEnd end;
    std::vector<std::string> want;  // "" for success
    bool not_exist;                 // of the last failure
    bool cut_short;
  };
  // The "1e" report decides not-exist as BackupFile does: status 1 with no output means root sees
  // no file, status 0 means it exists, and output means it cannot tell. Step output reaches the
  // message escaped, so ESC shows as \x1b.
  const std::vector<Case> cases = {
      {"placed, nothing to back up",
       {{{"0m", 0, ""}, {"1b", 1, "cp: gone\n"}, {"1e", 1, ""}}, ""},
       {},
       {"", "failed to backup file: command failed: Process exited with status 1, output: cp: gone\n"},
       true,
       false},
      {"placed, backup failed for a file that exists",
       {{{"0m", 0, ""}, {"1b", 1, "cp: full\n"}, {"1e", 0, ""}}, ""},
       {},
       {"", "failed to backup file: command failed: Process exited with status 1, output: cp: full\n"},
       false,
       false},
      {"placed, root cannot tell",
       {{{"0m", 0, ""}, {"1b", 1, "cp: x\n"}, {"1e", 1, "sudo: no\n"}}, ""},
       {},
       {"",
        "failed to backup file: command failed: Process exited with status 1, output: cp: x\n; cannot "
        "tell whether the file exists: command failed: Process exited with status 1, output: sudo: no\n"},
       false,
       false},
      {"the move failed: the backup never ran",
       {{{"0m", 1, "mv: \x1b[2J\n"}}, ""},
       {},
       {"failed to move file to final location: command failed: Process exited with status 1, output: mv: "
        "\\x1b[2J\n"},
       false,
       false},
      {"the connection was lost during the move",
       {{}, "partial"},
       {.cause = lost},
       {"failed to move file to final location: command failed: Socket error: disconnected, output: partial"},
       false,
       true},
      {"the command ended without reporting",
       {{}, ""},
       {},
       {"failed to move file to final location: command failed: remote command ended without reporting the "
        "step's result, output: "},
       false,
       true},
      {"no session",
       {},
       {.cause = platform::Error("failed to create session: refused"), .started = false},
       {"failed to move file to final location: failed to create session: refused"},
       false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With no report for the running step, the rest becomes its output and the end's cause its
    // reason, or a fixed reason when there is no cause. A command that never started gives the
    // cause alone, not wrapped in "command failed".
    StepOutcome got = StepResults(steps, c.out, c.end);
    ASSERT_EQ(got.statuses.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(got.statuses[i] ? "" : got.statuses[i].error().message(), c.want[i]);
    }
    // Every case expects at least one status, so back() always has an element here.
    if (!got.statuses.back()) {
      EXPECT_EQ(got.statuses.back().error().isNotExist(), c.not_exist);
    }
    EXPECT_EQ(got.cut_short, c.cut_short);
  }
}

}  // namespace
}  // namespace internal
