/*
 * Tests the command-line parser on a small tree built for the purpose, whose handlers record the
 * command path and positional arguments they receive. Each table-driven test builds a fresh tree
 * with toolTree, runs one row through Resolve or RunCli, and checks the resulting command, the
 * flag variables, the recorded calls and the texts on standard output and standard error. Together
 * the tests cover command resolution, flag spellings, integer parsing, failure messages, the order
 * of help, version and argument checks, and the layout of the generated help. The globals `calls`
 * and `tool` are shared by every test, so each row starts by rebuilding the tree.
 */
#include "platform/cli.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/cli_run.h"

namespace cli {
namespace {

using testing_support::BracketWords;
using testing_support::RunCli;

using Words = std::vector<std::string>;

// A small tree of our own, whose handlers record what they were given.

struct Call {
  // The handler's command path as CommandPath gives it, e.g. "tool grp leaf".
  std::string path;
  Words args;
  bool operator==(const Call&) const = default;
};
// toolTree clears this, so a row sees only the calls made on the tree it just built.
std::vector<Call> calls;

// Returns 0 (kExitOk), so a row that reaches a handler has no failure.
int record(const Command& c, const Words& args) {
  calls.push_back({c.CommandPath(), args});
  return 0;
}

// Each toolTree call registers the flags again, and registering sets each variable to its default
// (tags to empty), so one row's values never reach the next.
struct ToolFlags {
  std::string server, name, zone;
  Words tags;
  std::int64_t count = 0;
  bool all = false, brief = false;
} tool;

// The root has a version, which gives it the -v/--version switch, and no handler. run carries
// every kind of flag; --count has shorthand 0, so it has no one-letter form. pick requires exactly
// one argument. grp has no handler and holds leaf and the --zone flag.
std::unique_ptr<Command> toolTree() {
  calls.clear();
  auto root =
      std::make_unique<Command>(CommandInfo{.use = "tool", .short_desc = "A tool", .version = "1.2.3"});
  auto& run =
      root->Add(std::make_unique<Command>(CommandInfo{.use = "run", .short_desc = "Run", .handler = record}));
  run.StringFlag(&tool.server, "server", 's', "httpd", "web server");
  run.StringFlag(&tool.name, "name", 'n', "", "a name");
  run.IntFlag(&tool.count, "count", 0, 7, "how many");
  run.BoolFlag(&tool.all, "all", 'a', false, "all of them");
  run.BoolFlag(&tool.brief, "brief", 'b', false, "be brief");
  run.StringArrayFlag(&tool.tags, "tag", 't', "a tag, again for more");
  root->Add(std::make_unique<Command>(
      CommandInfo{.use = "pick <item>", .short_desc = "Pick one", .exact_args = 1, .handler = record}));
  auto& grp = root->Add(std::make_unique<Command>(CommandInfo{.use = "grp", .short_desc = "A group"}));
  grp.StringFlag(&tool.zone, "zone", 'z', "", "a zone");
  grp.Add(std::make_unique<Command>(CommandInfo{.use = "leaf", .short_desc = "A leaf", .handler = record}));
  return root;
}

// The expected usage of run. Flags are sorted by long name and include the -h the parser adds.
// Defaults show only for 7 and "httpd", not for the empty name or false switches. The column fits
// "-t, --tag stringArray" plus three spaces.
constexpr const char* kRunUsage =
    "Usage:\n"
    "  tool run [flags]\n"
    "\n"
    "Flags:\n"
    "  -a, --all               all of them\n"
    "  -b, --brief             be brief\n"
    "      --count int         how many (default 7)\n"
    "  -h, --help              help for run\n"
    "  -n, --name string       a name\n"
    "  -s, --server string     web server (default \"httpd\")\n"
    "  -t, --tag stringArray   a tag, again for more\n";

// Resolution stops at grp when grp's own value flag (--zone or -z) takes the next word as its
// value, so that "leaf" is not a command word. The inline forms --zone=leaf, -zleaf and -z= take
// nothing further, so the following "leaf" resolves. The flag words stay in `rest`.
TEST(CliTool, ValueFlagsOfTheCurrentCommandHideTheirValueFromResolution) {
  struct Row {
    Words args;
    std::string path;
    Words rest;
  };
  const Row rows[] = {
      {{"grp", "--zone", "leaf"}, "tool grp", {"--zone", "leaf"}},
      {{"grp", "-z", "leaf"}, "tool grp", {"-z", "leaf"}},
      {{"grp", "--zone", "leaf", "leaf", "x"}, "tool grp leaf", {"--zone", "leaf", "x"}},
      {{"grp", "--zone=leaf", "leaf"}, "tool grp leaf", {"--zone=leaf"}},
      {{"grp", "-zleaf", "leaf"}, "tool grp leaf", {"-zleaf"}},
      {{"grp", "-z=", "leaf"}, "tool grp leaf", {"-z="}},
      // At the root "--zone" is unknown and does not take "grp" with it.
      {{"--zone", "grp"}, "tool grp", {"--zone"}},
  };
  // One tree serves every row, because the rows only call Resolve.
  auto root = toolTree();
  for (const Row& row : rows) {
    SCOPED_TRACE(BracketWords(row.args));
    auto r = Resolve(*root, row.args);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->cmd->CommandPath(), row.path);
    EXPECT_EQ(r->rest, row.rest);
  }
}

// The Row defaults match the registered defaults, so a row lists only what differs. Notable rows:
// a value flag takes the next word even when it looks like a flag ("--server -a" gives "-a").
// "-s=nginx" gives "nginx", but "-s=" gives "=". In "-bas nginx", b and a are switches and s takes
// the next word. The first "--" ends flags, and a later "--" is positional.
TEST(CliTool, FlagForms) {
  struct Row {
    Words args;  // after "run"
    std::string server = "httpd";
    std::int64_t count = 7;
    bool all = false, brief = false;
    Words positional = {};
    std::string name = "";
    Words tags = {};
  };
  const Row rows[] = {
      {{}},
      {{"--server=nginx"}, "nginx"},
      {{"--server", "nginx"}, "nginx"},
      {{"-s", "nginx"}, "nginx"},
      {{"-snginx"}, "nginx"},
      {{"-s=nginx"}, "nginx"},
      {{"--server="}, ""},
      {{"-s="}, "="},
      {{"--server", "-a"}, "-a"},
      {{"-s", "--"}, "--"},
      {{"--server=a=b"}, "a=b"},
      {{"-ab"}, "httpd", 7, true, true},
      {{"-bas", "nginx"}, "nginx", 7, true, true},
      {{"-asnginx"}, "nginx", 7, true},
      {{"-a=false", "-b"}, "httpd", 7, false, true},
      {{"--all=T", "--brief=0"}, "httpd", 7, true, false},
      {{"--all", "--all=False"}, "httpd", 7, false},
      {{"--count", "3", "--count=4"}, "httpd", 4},
      {{"p1", "-a", "p2", "--count", "5", "p3"}, "httpd", 5, true, false, {"p1", "p2", "p3"}},
      {{"x", "--", "-a", "--server", "y", "--"},
       "httpd",
       7,
       false,
       false,
       {"x", "-a", "--server", "y", "--"}},
      {{"-", ""}, "httpd", 7, false, false, {"-", ""}},
      {{"-n", "x", "-nfoo"}, "httpd", 7, false, false, {}, "foo"},
      // A repeatable flag keeps every value in order, empty ones and repeats included.
      {{"--tag", "b", "-ta", "--tag=", "-t", "b"}, "httpd", 7, false, false, {}, "", {"b", "a", "", "b"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(BracketWords(row.args));
    // A fresh tree per row resets `calls` and every flag variable.
    auto root = toolTree();
    Words args = {"run"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    auto r = RunCli(*root, args);
    ASSERT_EQ(r.error, std::nullopt) << r.err;
    EXPECT_EQ(calls, (std::vector<Call>{{"tool run", row.positional}}));
    EXPECT_EQ(tool.server, row.server);
    EXPECT_EQ(tool.count, row.count);
    EXPECT_EQ(tool.all, row.all);
    EXPECT_EQ(tool.brief, row.brief);
    EXPECT_EQ(tool.name, row.name);
    EXPECT_EQ(tool.tags, row.tags);
    EXPECT_EQ(r.out + r.err, "");
    // Every row that gives --server gives it another value than its default.
    const cli::Command* run = root->children()[0].get();
    ASSERT_EQ(run->Name(), "run");
    // This check relies on the rows: "--server=" and "-s=" give "" and "=", never "httpd".
    EXPECT_EQ(run->Given("server"), row.server != "httpd");
    EXPECT_EQ(run->Given("count"), row.count != 7);
  }
}

// Accepted forms: an optional sign, the prefixes 0x, 0o and 0b in either case, a leading 0 for
// octal ("017" is 1*8+7 = 15), and underscores only between digits or right after a prefix ("0_7"
// is octal 7). "08" fails because 8 is not an octal digit. The whole int64 range is accepted, and
// one beyond either end gives the range failure.
TEST(CliTool, IntegerValues) {
  struct Row {
    std::string value;
    std::optional<std::int64_t> number;  // nullopt: the failure below
    std::string failure = "";
  };
  const std::string syntax = ": invalid syntax";
  const std::string range = ": value out of range";
  const Row rows[] = {
      {"0", 0},
      {"-12", -12},
      {"+12", 12},
      {"0x1F", 31},
      {"0X1f", 31},
      {"0o17", 15},
      {"0O17", 15},
      {"017", 15},
      {"0b101", 5},
      {"0B101", 5},
      {"1_000", 1000},
      {"-0x_1F", -31},
      {"0_7", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"0x7fffffffffffffff", INT64_MAX},
      {"9223372036854775808", std::nullopt, range},
      {"-9223372036854775809", std::nullopt, range},
      {"99999999999999999999", std::nullopt, range},
      {"", std::nullopt, syntax},
      {"-", std::nullopt, syntax},
      {"+-1", std::nullopt, syntax},
      {"abc", std::nullopt, syntax},
      {"12a", std::nullopt, syntax},
      {"08", std::nullopt, syntax},
      {"0b2", std::nullopt, syntax},
      {"0x", std::nullopt, syntax},
      {"0x_", std::nullopt, syntax},
      {"_1", std::nullopt, syntax},
      {"1_", std::nullopt, syntax},
      {"1__0", std::nullopt, syntax},
      {" 1", std::nullopt, syntax},
      {"1.5", std::nullopt, syntax},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    auto root = toolTree();
    auto r = RunCli(*root, {"run", "--count", row.value});
    if (row.number) {
      ASSERT_EQ(r.error, std::nullopt);
      EXPECT_EQ(tool.count, *row.number);
      continue;
    }
    EXPECT_EQ(r.error, "invalid argument \"" + row.value + "\" for \"--count\" flag: parsing \"" + row.value +
                           "\"" + row.failure);
    // A bad value leaves --count at its default of 7, and the handler is not run.
    EXPECT_EQ(tool.count, 7);
    EXPECT_TRUE(calls.empty());
  }
}

// Each failure is returned, and also printed on standard error as "Error: " plus the message, then
// run's usage and a blank line; nothing goes to standard output. In "-axb", a is used and the rest
// is reported as "-xb". In "-a=", the '=' is read as a shorthand letter. -v and --version are
// unknown here because only the root has them. "-abs" fails because s comes last with no word left
// for its value.
TEST(CliTool, FlagErrors) {
  struct Row {
    Words args;  // after "run"
    std::string message;
  };
  const Row rows[] = {
      {{"--nope"}, "unknown flag: --nope"},
      {{"--nope=3"}, "unknown flag: --nope"},
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-axb"}, "unknown shorthand flag: 'x' in -xb"},
      {{"-a=1b"}, "invalid argument \"1b\" for \"-a, --all\" flag: parsing \"1b\": invalid syntax"},
      {{"-a="}, "unknown shorthand flag: '=' in -="},
      {{"-v"}, "unknown shorthand flag: 'v' in -v"},
      {{"--version"}, "unknown flag: --version"},
      {{"--server"}, "flag needs an argument: --server"},
      {{"x", "--count"}, "flag needs an argument: --count"},
      {{"-s"}, "flag needs an argument: 's' in -s"},
      {{"-abs"}, "flag needs an argument: 's' in -s"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--all=yes"}, "invalid argument \"yes\" for \"-a, --all\" flag: parsing \"yes\": invalid syntax"},
      {{"--all="}, "invalid argument \"\" for \"-a, --all\" flag: parsing \"\": invalid syntax"},
      {{"--count=abc"}, "invalid argument \"abc\" for \"--count\" flag: parsing \"abc\": invalid syntax"},
      // The first failure in word order wins, a help switch before it included.
      {{"--nope", "-x"}, "unknown flag: --nope"},
      {{"-x", "--nope"}, "unknown shorthand flag: 'x' in -x"},
      {{"-h", "--nope"}, "unknown flag: --nope"},
      {{"--count=x", "--server"},
       "invalid argument \"x\" for \"--count\" flag: parsing \"x\": invalid syntax"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(BracketWords(row.args));
    auto root = toolTree();
    Words args = {"run"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    auto r = RunCli(*root, args);
    EXPECT_EQ(r.error, row.message);
    EXPECT_EQ(r.err, "Error: " + row.message + "\n" + kRunUsage + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(calls.empty());
  }
}

// Checks which outcome wins when several apply. Help beats a missing handler, an argument count
// and -v. A command without a handler (the root, grp) prints its help. --version refuses a
// leftover positional, even one after "--". The argument count and unknown flags fail with pick's
// usage.
TEST(CliTool, OrderOfChecks) {
  struct Row {
    Words args;
    std::string help_of = "";  // the command whose help goes to standard output
    std::string out = "";      // or this text
    std::string failure = "";  // or this failure, with the usage of `help_of`
    std::vector<Call> called = {};
  };
  const Row rows[] = {
      {{}, "tool"},
      {{"grp"}, "tool grp"},
      {{"grp", "extra", "-z", "x"}, "tool grp"},
      {{"pick", "--help"}, "tool pick"},
      {{"pick", "a", "b", "-h"}, "tool pick"},
      {{"-h", "-v"}, "tool"},
      {{"--version"}, "", "tool version 1.2.3\n"},
      {{"-v", "leftover"}, "", "", "unknown command \"leftover\" for \"tool\""},
      {{"-v", "--", "leftover"}, "", "", "unknown command \"leftover\" for \"tool\""},
      {{"-v", "-"}, "", "", "unknown command \"-\" for \"tool\""},
      {{"-v", "--"}, "", "tool version 1.2.3\n"},
      {{"pick"}, "tool pick", "", "accepts 1 arg(s), received 0"},
      {{"pick", "a", "b"}, "tool pick", "", "accepts 1 arg(s), received 2"},
      {{"pick", "--bogus", "a"}, "tool pick", "", "unknown flag: --bogus"},
      {{"pick", "a"}, "", "", "", {{"tool pick", {"a"}}}},
      {{"pick", "--", "-a"}, "", "", "", {{"tool pick", {"-a"}}}},
      {{"grp", "leaf", "x", "y"}, "", "", "", {{"tool grp leaf", {"x", "y"}}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(BracketWords(row.args));
    auto root = toolTree();
    auto r = RunCli(*root, row.args);
    EXPECT_EQ(calls, row.called);
    const Command* subject = nullptr;
    if (!row.help_of.empty()) {
      // The same words are resolved again, so the expected help or usage comes from the library's
      // own HelpText or UsageText rather than from a literal.
      auto found = Resolve(*root, row.args);
      ASSERT_TRUE(found.has_value());
      subject = found->cmd;
      ASSERT_EQ(subject->CommandPath(), row.help_of);
    }
    if (!row.failure.empty()) {
      EXPECT_EQ(r.error, row.failure);
      EXPECT_EQ(r.out, "");
      // The version failures have no help_of, so their standard error text is not checked.
      if (subject != nullptr) {
        EXPECT_EQ(r.err, "Error: " + row.failure + "\n" + subject->UsageText() + "\n");
      }
      continue;
    }
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, subject != nullptr ? subject->HelpText() : row.out);
  }
}

// AddHelpEntries adds the help command under the root only, and it is sorted among the other
// commands. The root lists -h and -v, while grp lists -h and its own --zone. The default name
// column is 12 wide: "grp" plus nine spaces.
TEST(CliTool, UsageOfOwnTree) {
  auto root = toolTree();
  AddHelpEntries(*root);
  AddHelpEntries(*root);  // a second call adds nothing
  // Dereferencing the result directly is fine here, because "run" always resolves.
  const Command& runCmd = *Resolve(*root, {"run"})->cmd;
  EXPECT_EQ(runCmd.UsageText(), kRunUsage);
  EXPECT_EQ(root->HelpText(),
            "A tool\n"
            "\n"
            "Usage:\n"
            "  tool [command]\n"
            "\n"
            "Available Commands:\n"
            "  grp         A group\n"
            "  help        Help about any command\n"
            "  pick        Pick one\n"
            "  run         Run\n"
            "\n"
            "Flags:\n"
            "  -h, --help      help for tool\n"
            "  -v, --version   version for tool\n"
            "\n"
            "Use \"tool [command] --help\" for more information about a command.\n");
  EXPECT_EQ(Resolve(*root, {"grp"})->cmd->HelpText(),
            "A group\n"
            "\n"
            "Usage:\n"
            "  tool grp [command]\n"
            "\n"
            "Available Commands:\n"
            "  leaf        A leaf\n"
            "\n"
            "Flags:\n"
            "  -h, --help          help for grp\n"
            "  -z, --zone string   a zone\n"
            "\n"
            "Use \"tool grp [command] --help\" for more information about a command.\n");
}

// The name column is the longer of 11 and the longest command name, plus one space. Here that is
// 17 + 1 = 18, so "a" is followed by 17 spaces. Only the name is listed, without "<x>"; "empty"
// has no handler and nothing below it, so it is left out.
TEST(CliTool, NameColumnGrowsWithTheLongestName) {
  auto root = std::make_unique<Command>(CommandInfo{.use = "t", .short_desc = "T"});
  root->Add(std::make_unique<Command>(CommandInfo{.use = "a", .short_desc = "A", .handler = record}));
  root->Add(std::make_unique<Command>(
      CommandInfo{.use = "averyverylongname <x>", .short_desc = "Long", .handler = record}));
  // No handler and nothing visible below: left out of the list.
  root->Add(std::make_unique<Command>(CommandInfo{.use = "empty", .short_desc = "Empty"}));
  // UsageText lists help and -h only once AddHelpEntries has added them.
  AddHelpEntries(*root);
  EXPECT_EQ(root->UsageText(),
            "Usage:\n"
            "  t [command]\n"
            "\n"
            "Available Commands:\n"
            "  a                 A\n"
            "  averyverylongname Long\n"
            "  help              Help about any command\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for t\n"
            "\n"
            "Use \"t [command] --help\" for more information about a command.\n");
}

}  // namespace
}  // namespace cli
