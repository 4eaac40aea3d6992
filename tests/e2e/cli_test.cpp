// The command line as the user meets it: which stream each text goes to, and status 0 always.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/expected_help.h"
#include "support/harness.h"

using namespace testing_support;

namespace {

const std::string kAddUsage =
    "Usage:\n"
    "  keyferry domain add <domain> [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for add\n";

const std::string kListUsage =
    "Usage:\n"
    "  keyferry domain list [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for list\n";

TEST(CommandLine, StreamsAndStatus) {
  struct Row {
    std::vector<std::string> args;
    std::string out;
    std::string err;
  };
  const Row rows[] = {
      {{"--help"}, std::string(kRootLong) + "\n\n" + kRootUsage, ""},
      {{}, std::string(kRootLong) + "\n\n" + kRootUsage, ""},
      {{"--version"}, "keyferry version 0.0.1\n", ""},
      {{"-v"}, "keyferry version 0.0.1\n", ""},
      {{"config"}, kConfigHelp, ""},
      {{"config", "foo"}, kConfigHelp, ""},
      {{"foo"},
       "Error: unknown command \"foo\" for \"keyferry\"\n",
       "Error: unknown command \"foo\" for \"keyferry\"\nRun 'keyferry --help' for usage.\n"},
      {{"deplyo"},
       "Error: unknown command \"deplyo\" for \"keyferry\"\n\nDid you mean this?\n\tdeploy\n\n",
       "Error: unknown command \"deplyo\" for \"keyferry\"\n\nDid you mean this?\n\tdeploy\n\n"
       "Run 'keyferry --help' for usage.\n"},
      {{"domain", "add"},
       "Error: accepts 1 arg(s), received 0\n",
       "Error: accepts 1 arg(s), received 0\n" + kAddUsage + "\n"},
      {{"domain", "add", "a.example.com", "b.example.com"},
       "Error: accepts 1 arg(s), received 2\n",
       "Error: accepts 1 arg(s), received 2\n" + kAddUsage + "\n"},
      {{"domain", "add", "--help", "a.example.com", "b.example.com"},
       "Add a new common name\n\n" + kAddUsage,
       ""},
      {{"help", "nosuch"}, "", std::string("Unknown help topic [`nosuch`]\n") + kRootUsage},
      // "-" and what follows "--" are words like any other, not a way past the root.
      {{"-"},
       "Error: unknown command \"-\" for \"keyferry\"\n",
       "Error: unknown command \"-\" for \"keyferry\"\nRun 'keyferry --help' for usage.\n"},
      {{"--", "foo"},
       "Error: unknown command \"foo\" for \"keyferry\"\n",
       "Error: unknown command \"foo\" for \"keyferry\"\nRun 'keyferry --help' for usage.\n"},
      {{"help", "-"}, "", std::string("Unknown help topic [`-`]\n") + kRootUsage},
      {{"config", "-"}, kConfigHelp, ""},
      {{"domain", "list", "--bogus"},
       "Error: unknown flag: --bogus\n",
       "Error: unknown flag: --bogus\n" + kListUsage + "\n"},
      {{"domain", "list", "-v"},
       "Error: unknown shorthand flag: 'v' in -v\n",
       "Error: unknown shorthand flag: 'v' in -v\n" + kListUsage + "\n"},
  };
  for (const Row& row : rows) {
    std::string trace;
    for (const auto& a : row.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    TempDir home;
    SeedConfig(home.path());
    RunResult r = RunKeyferry(home.path(), row.args);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.status, 0);
    // A bad command line changes no file.
    EXPECT_EQ(ReadFileOr(home / ".config/openssl/cn.txt"), "");
  }
}

}  // namespace
