// The command line as the user meets it: which stream each text goes to, and the exit status (2 for
// a mistake on the command line).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/expected_help.h"
#include "support/harness.h"

using namespace testing_support;

namespace {

// The usage block for "domain add". After an argument-count error it goes to stderr, and it ends
// the --help text on stdout.
const std::string kAddUsage =
    "Usage:\n"
    "  keyferry domain add <domain> [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for add\n";

// Printed on stderr only, after an unknown flag under "domain list".
const std::string kListUsage =
    "Usage:\n"
    "  keyferry domain list [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for list\n";

// Each row runs keyferry and compares stdout, stderr and exit status exactly. Help and version go
// to stdout with status 0. A status 2 error puts its error line on both streams, with the usage or
// hint on stderr only; an unknown help topic writes to stderr alone.
TEST(CommandLine, StreamsAndStatus) {
  // One invocation: the words after the program name, then the exact expected stdout, stderr and
  // exit status.
  struct Row {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int status;
  };
  // --help after "domain add" outranks the two extra domains, giving help and status 0. "config"
  // prints its help with status 0 whatever word follows it.
  const Row rows[] = {
      {{"--help"}, std::string(kRootLong) + "\n\n" + kRootUsage, "", 0},
      {{}, std::string(kRootLong) + "\n\n" + kRootUsage, "", 0},
      {{"--version"}, "keyferry version 0.0.1\n", "", 0},
      {{"-v"}, "keyferry version 0.0.1\n", "", 0},
      {{"config"}, kConfigHelp, "", 0},
      {{"config", "foo"}, kConfigHelp, "", 0},
      {{"foo"},
       "Error: unknown command \"foo\" for \"keyferry\"\n",
       "Error: unknown command \"foo\" for \"keyferry\"\nRun 'keyferry --help' for usage.\n",
       2},
      {{"deplyo"},
       "Error: unknown command \"deplyo\" for \"keyferry\"\n\nDid you mean this?\n\tdeploy\n\n",
       "Error: unknown command \"deplyo\" for \"keyferry\"\n\nDid you mean this?\n\tdeploy\n\n"
       "Run 'keyferry --help' for usage.\n",
       2},
      {{"domain", "add"},
       "Error: accepts 1 arg(s), received 0\n",
       "Error: accepts 1 arg(s), received 0\n" + kAddUsage + "\n",
       2},
      {{"domain", "add", "a.example.com", "b.example.com"},
       "Error: accepts 1 arg(s), received 2\n",
       "Error: accepts 1 arg(s), received 2\n" + kAddUsage + "\n",
       2},
      {{"domain", "add", "--help", "a.example.com", "b.example.com"},
       "Add a new common name\n\n" + kAddUsage,
       "",
       0},
      {{"help", "nosuch"}, "", std::string("Unknown help topic [`nosuch`]\n") + kRootUsage, 2},
      // "-" and what follows "--" are words like any other, not a way past the root.
      {{"-"},
       "Error: unknown command \"-\" for \"keyferry\"\n",
       "Error: unknown command \"-\" for \"keyferry\"\nRun 'keyferry --help' for usage.\n",
       2},
      {{"--", "foo"},
       "Error: unknown command \"foo\" for \"keyferry\"\n",
       "Error: unknown command \"foo\" for \"keyferry\"\nRun 'keyferry --help' for usage.\n",
       2},
      {{"help", "-"}, "", std::string("Unknown help topic [`-`]\n") + kRootUsage, 2},
      {{"config", "-"}, kConfigHelp, "", 0},
      {{"domain", "list", "--bogus"},
       "Error: unknown flag: --bogus\n",
       "Error: unknown flag: --bogus\n" + kListUsage + "\n",
       2},
      {{"domain", "list", "-v"},
       "Error: unknown shorthand flag: 'v' in -v\n",
       "Error: unknown shorthand flag: 'v' in -v\n" + kListUsage + "\n",
       2},
  };
  for (const Row& row : rows) {
    std::string trace;
    // Labels failures by their arguments: {"domain", "add"} gives "[domain][add]", and the empty
    // row gives an empty trace.
    for (const auto& a : row.args) trace += "[" + a + "]";
    SCOPED_TRACE(trace);
    // A fresh home per row, so no row sees files left by another.
    TempDir home;
    SeedConfig(home.path());
    RunResult r = RunKeyferry(home.path(), row.args);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(r.status, row.status);
    // A bad command line changes no file.
    EXPECT_EQ(ReadFileOr(home / ".config/openssl/cn.txt"), "");
  }
}

}  // namespace
