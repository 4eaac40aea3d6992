// The tool's own command tree through the parser: resolution, help texts, version and the
// failures of the command line. Handlers stay out; the end-to-end suites run them.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/cmd.h"
#include "platform/cli.h"
#include "support/cli_run.h"
#include "support/expected_help.h"
#include "support/harness.h"

namespace cli {
namespace {

using testing_support::BracketWords;
using testing_support::kConfigHelp;
using testing_support::kDomainAddHelp;
using testing_support::kNewHelp;
using testing_support::kRootLong;
using testing_support::kRootUsage;
using testing_support::RunCli;

using Words = std::vector<std::string>;

// Expected texts, written out by hand (the shared ones are in support/expected_help.h).

constexpr const char* kDeployHelp =
    "Deploy SSL certificates to a remote server using SSH connection.\n"
    "This command will:\n"
    "1. Read SSH configuration from ~/.ssh/config\n"
    "2. Connect to the specified server\n"
    "3. Upload certificate files (CA, CRT, KEY)\n"
    "4. Validate the web server configuration\n"
    "5. Reload the web server to apply new certificates\n"
    "\n"
    "Interactive mode:\n"
    "  keyferry deploy                     # Select host and domain interactively\n"
    "\n"
    "With parameters:\n"
    "  keyferry deploy --host myserver --domain shop.example.com\n"
    "  keyferry deploy --host myserver --domain shop.example.com --server nginx\n"
    "  keyferry deploy --host myserver --domain shop.example.com --ca-path /custom/path/ca.crt\n"
    "\n"
    "Many hosts at once (one confirmation, a table of results at the end):\n"
    "  keyferry deploy --host web1 --host web2 --domain shop.example.com\n"
    "  keyferry deploy --domain shop.example.com --recorded --dry-run\n"
    "  keyferry deploy --domain shop.example.com --recorded\n"
    "\n"
    "nginx sends only its certificate file: --fullchain puts the intermediates of\n"
    "ca.pem after the certificate. A cert.pem that holds the whole chain deploys\n"
    "with an empty ca.pem; the CA path then gets the certificates after the first.\n"
    "\n"
    "Usage:\n"
    "  keyferry deploy [flags]\n"
    "\n"
    "Flags:\n"
    "      --ca-path string        Custom remote CA file path\n"
    "      --cert-dir string       Local directory containing certificate files"
    " (default: ~/.config/openssl/<domain>/)\n"
    "      --command-timeout int   Time limit in seconds for the configuration test and the reload"
    " (default 120)\n"
    "      --crt-path string       Custom remote certificate file path\n"
    "  -d, --domain string         Domain name for the certificate (interactive if not provided)\n"
    "      --dry-run               Show what would change on each host, changing nothing\n"
    "      --fullchain             Upload the certificate followed by the intermediates of the CA file (nginx sends no other chain)\n"
    "  -h, --help                  help for deploy\n"
    "  -H, --host stringArray      SSH host name from SSH config (interactive if not provided; repeat for more"
    " hosts)\n"
    "  -j, --jobs int              Number of hosts to deploy to at once (default 4)\n"
    "      --key-path string       Custom remote key file path\n"
    "      --recorded              Deploy to every host the domain's deployments are recorded for, with their"
    " recorded settings\n"
    "  -s, --server string         Web server type (httpd, nginx, apache2) (default \"httpd\")\n"
    "      --skip-reload           Skip service reload\n"
    "      --skip-tls-check        Skip checking the certificate the server serves\n"
    "      --skip-validate         Skip configuration validation\n"
    "      --ssh-config string     Path to SSH config file (default \"/home/tester/.ssh/config\")\n"
    "      --tls-host string       Host to check the served certificate on (default: the SSH host's address)\n"
    "      --tls-port int          Port to check the served certificate on (default 443)\n";

// The help command's own help. It is reached both as "help --help" and as "help help" in
// HelpTexts.
constexpr const char* kHelpHelp =
    "Help provides help for any command in the application.\n"
    "Simply type keyferry help [path to command] for full details.\n"
    "\n"
    "Usage:\n"
    "  keyferry help [command] [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for help\n";

// Each test builds its trees with tree() while HOME is fixed, so defaults taken from the
// environment stay predictable.
class RealTree : public ::testing::Test {
 protected:
  // Each call gives a new tree. Building it writes every flag's default back into the flag
  // variables (see RegistrationResetsVariablesToDefaults), so values parsed in one row do not leak
  // into the next. The stubs do nothing and return 0.
  static std::unique_ptr<Command> tree() {
    // The helper's commands are only parsed here.
    auto root = cmd::NewRootCommand({.generate = [](const Command&, const cmd::Args&) { return 0; },
                                     .deploy = [](const Command&, const cmd::Args&) { return 0; },
                                     .status = [](const Command&, const cmd::Args&) { return 0; }});
    AddHelpEntries(*root);
    return root;
  }

 private:
  // The default of --ssh-config is taken from it when the tree is built.
  testing_support::ScopedEnv home_{"HOME", "/home/tester"};
};

// Each row feeds its arguments to Resolve. A success must give the expected command path and the
// leftover words in their original order. A failure must report an unknown command, naming
// args[0], or stray when it is set. For example, {"-h","--","foo"} fails and names "foo".
TEST_F(RealTree, ResolvesCommandWords) {
  struct Row {
    Words args;
    std::string path;  // empty: resolution fails
    Words rest;
    std::string stray = "";  // the word reported when it fails, if not the first
  };
  // "generate" reaches "keyferry new" as an alias. Matching is case-sensitive and takes no
  // prefixes, so "NEW", "Generate" and "gen" fail.
  const Row rows[] = {
      {{}, "keyferry", {}},
      {{"new"}, "keyferry new", {}},
      {{"generate"}, "keyferry new", {}},
      {{"Generate"}, "", {}},
      {{"NEW"}, "", {}},
      {{"gen"}, "", {}},
      {{"config", "show", "extra"}, "keyferry config show", {"extra"}},
      {{"config", "foo"}, "keyferry config", {"foo"}},
      {{"domain", "add", "shop.example.com"}, "keyferry domain add", {"shop.example.com"}},
      {{"domain", "add", "--", "-x"}, "keyferry domain add", {"--", "-x"}},
      {{"domain", "add", "domain"}, "keyferry domain add", {"domain"}},
      {{"help", "config"}, "keyferry help", {"config"}},
      // Switches and unknown flags before a command word pass over themselves only.
      {{"-h", "config", "show"}, "keyferry config show", {"-h"}},
      {{"domain", "--bogus", "list", "x"}, "keyferry domain list", {"--bogus", "x"}},
      {{"", "deploy", "-s", "nginx"}, "keyferry deploy", {"", "-s", "nginx"}},
      // "--" ends the command words, and what follows it is a stray word at the root, as "-" is;
      // a group keeps such words to itself. An unknown flag does not swallow the next word.
      {{"--", "config"}, "", {}, "config"},
      {{"--", "foo"}, "", {}, "foo"},
      {{"-h", "--", "foo"}, "", {}, "foo"},
      {{"--"}, "keyferry", {"--"}},
      {{"-"}, "", {}},
      {{"-h", "-"}, "", {}, "-"},
      {{"domain", "-"}, "keyferry domain", {"-"}},
      {{"domain", "--", "list"}, "keyferry domain", {"--", "list"}},
      {{"new", "-", "--", "x"}, "keyferry new", {"-", "--", "x"}},
      {{"--bogus", "config"}, "keyferry config", {"--bogus"}},
      {{"--bogus=config"}, "keyferry", {"--bogus=config"}},
      {{"-x"}, "keyferry", {"-x"}},
  };
  // Only resolution runs here, with no flag parsing, so a single tree serves every row.
  auto root = tree();
  for (const Row& row : rows) {
    SCOPED_TRACE(BracketWords(row.args));
    auto r = Resolve(*root, row.args);
    if (row.path.empty()) {
      ASSERT_FALSE(r.has_value());
      // A failing row that leaves stray empty must have at least one argument for args[0] to be
      // read. All such rows here have one.
      const std::string& word = row.stray.empty() ? row.args[0] : row.stray;
      // The check uses starts_with because suggestions may follow the message (see the next test).
      EXPECT_TRUE(r.error().message().starts_with("unknown command \"" + word + "\" for \"keyferry\""))
          << r.error().message();
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->cmd->CommandPath(), row.path);
    // The vectors are compared whole, so order, empty words and kept "--" words all count.
    EXPECT_EQ(r->rest, row.rest);
  }
}

// "--help" is added to show that an unknown command fails even when help is asked for. The error,
// the standard-error text with its usage hint, and an empty standard output are all checked. For
// example, "deplyo" gets "deploy" suggested, while "Generate" and "hlep" get none.
TEST_F(RealTree, UnknownRootCommandReportsWithSuggestions) {
  struct Row {
    std::string word;
    std::string suggestions;
  };
  const Row rows[] = {
      {"deplyo", "\n\nDid you mean this?\n\tdeploy\n"},
      {"deplo", "\n\nDid you mean this?\n\tdeploy\n"},
      {"gen", "\n\nDid you mean this?\n\tnew\n"},
      {"NEW", "\n\nDid you mean this?\n\tnew\n"},
      {"Generate", ""},
      {"completion", ""},
      {"foo", ""},
      // Registration order, not name order; the help command and aliases are never offered.
      {"d", "\n\nDid you mean this?\n\tdomain\n\tdeploy\n"},
      {"hlep", ""},
      {"generat", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.word);
    // A new tree for each row, since RunCli also parses flags.
    auto root = tree();
    auto r = RunCli(*root, {row.word, "--help"});
    std::string message = "unknown command \"" + row.word + "\" for \"keyferry\"" + row.suggestions;
    EXPECT_EQ(r.error, message);
    // Standard error repeats the message with an "Error: " prefix, followed by a one-line hint
    // pointing to the root's help.
    EXPECT_EQ(r.err, "Error: " + message + "\nRun 'keyferry --help' for usage.\n");
    EXPECT_EQ(r.out, "");
  }
}

// Each path is run both as "<path> --help" and as "help <path>". For example, {"domain","add"}
// runs ["domain","add","--help"] and ["help","domain","add"]. Both must print the same text on
// standard output, leave standard error empty and return no error.
TEST_F(RealTree, HelpTexts) {
  struct Row {
    Words path;
    std::string help;
  };
  const Row rows[] = {
      {{}, std::string(kRootLong) + "\n\n" + kRootUsage},
      {{"config"}, kConfigHelp},
      {{"domain", "add"}, kDomainAddHelp},
      {{"new"}, kNewHelp},
      {{"generate"}, kNewHelp},
      {{"deploy"}, kDeployHelp},
      {{"help"}, kHelpHelp},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(BracketWords(row.path));
    // Both roads to a command's help: its help switch, and the help command.
    Words viaSwitch = row.path;
    viaSwitch.push_back("--help");
    Words viaCommand = row.path;
    viaCommand.insert(viaCommand.begin(), "help");
    // Each road gets its own tree, so flag state set by the first run cannot affect the second.
    for (const Words& args : {viaSwitch, viaCommand}) {
      auto root = tree();
      auto r = RunCli(*root, args);
      EXPECT_EQ(r.out, row.help);
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(r.error, std::nullopt);
    }
  }
}

// Shows that a group run bare, or with a stray word ("config foo"), prints its help instead of
// failing. -v and --version print the version line, and in "-hv" the help switch wins over
// version. All succeed with empty standard error.
TEST_F(RealTree, BareGroupsRootAndVersion) {
  struct Row {
    Words args;
    std::string out;
  };
  const Row rows[] = {
      {{}, std::string(kRootLong) + "\n\n" + kRootUsage},
      {{"help"}, std::string(kRootLong) + "\n\n" + kRootUsage},
      {{"config"}, kConfigHelp},
      {{"config", "foo"}, kConfigHelp},
      {{"help", "config", "foo"}, kConfigHelp},
      {{"--version"}, "keyferry version 0.0.1\n"},
      {{"-v"}, "keyferry version 0.0.1\n"},
      {{"-hv"}, std::string(kRootLong) + "\n\n" + kRootUsage},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(BracketWords(row.args));
    auto root = tree();
    auto r = RunCli(*root, row.args);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.error, std::nullopt);
  }
}

// Shows that "help" with an unknown topic prints "Unknown help topic", the words in backticks
// inside brackets, then the root usage, all on standard error. No error is returned. In the
// {"--","--","new"} row the parser takes the first "--", so only "--" and "new" are shown.
TEST_F(RealTree, HelpCommandWithUnknownTopic) {
  struct Row {
    Words words;
    std::string shown;
  };
  const Row rows[] = {
      {{"nosuch"}, "[`nosuch`]"}, {{"foo", "bar"}, "[`foo` `bar`]"},     {{"Generate"}, "[`Generate`]"},
      {{"-"}, "[`-`]"},           {{"--", "--", "new"}, "[`--` `new`]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(BracketWords(row.words));
    auto root = tree();
    Words args = row.words;
    args.insert(args.begin(), "help");
    auto r = RunCli(*root, args);
    // The topic failure is only printed; RunCli records no error for it.
    EXPECT_EQ(r.err, "Unknown help topic " + row.shown + "\n" + kRootUsage);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.error, std::nullopt);
  }
}

// Shows that argument-count and flag failures give the message as the error. Standard error gets
// "Error: " and the message, then the command's usage block and a blank line. Standard output
// stays empty.
TEST_F(RealTree, CommandLineFailuresReportUsage) {
  struct Row {
    Words args;
    std::string message;
    std::string usage;
  };
  // Cuts the leading "Add a new common name\n\n" from kDomainAddHelp, leaving the block that
  // starts at "Usage:". This depends on that help starting with exactly those characters.
  const std::string addUsage =
      std::string(kDomainAddHelp).substr(std::string("Add a new common name\n\n").size());
  const std::string showUsage =
      "Usage:\n"
      "  keyferry config show [flags]\n"
      "\n"
      "Flags:\n"
      "  -h, --help   help for show\n";
  // After "--", "-x" counts as an argument, so "-x y" is two arguments. -v exists only at the
  // root, so it is unknown under "domain add". With two unknown flags, only the first, --bogus, is
  // reported.
  const Row rows[] = {
      {{"domain", "add"}, "accepts 1 arg(s), received 0", addUsage},
      {{"domain", "add", "a", "b"}, "accepts 1 arg(s), received 2", addUsage},
      {{"domain", "add", "--", "-x", "y"}, "accepts 1 arg(s), received 2", addUsage},
      {{"domain", "add", "-v"}, "unknown shorthand flag: 'v' in -v", addUsage},
      {{"config", "show", "--version"}, "unknown flag: --version", showUsage},
      {{"config", "show", "--bogus", "-x"}, "unknown flag: --bogus", showUsage},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(BracketWords(row.args));
    auto root = tree();
    auto r = RunCli(*root, row.args);
    EXPECT_EQ(r.error, row.message);
    EXPECT_EQ(r.err, "Error: " + row.message + "\n" + row.usage + "\n");
    EXPECT_EQ(r.out, "");
  }
}

// The five spellings of the server flag, short and long, separate and joined, must each set
// deploy_flags.server to "nginx".
TEST_F(RealTree, DeployServerFlagForms) {
  const Words forms[] = {
      {"-s", "nginx"}, {"-snginx"}, {"-s=nginx"}, {"--server", "nginx"}, {"--server=nginx"}};
  for (const Words& form : forms) {
    SCOPED_TRACE(BracketWords(form));
    auto root = tree();
    // tree() has just put back the default, so "nginx" from the previous form cannot make the
    // check below pass by itself.
    ASSERT_EQ(cmd::deploy_flags.server, "httpd");
    // The help switch keeps the handler out while the flags are still parsed.
    Words args = {"deploy"};
    args.insert(args.end(), form.begin(), form.end());
    args.push_back("--help");
    auto r = RunCli(*root, args);
    EXPECT_EQ(r.error, std::nullopt);
    EXPECT_EQ(cmd::deploy_flags.server, "nginx");
  }
}

// Building the tree overwrites stale values with each flag's default. This includes ssh_config,
// which is derived from the fixture's HOME as /home/tester/.ssh/config.
TEST_F(RealTree, RegistrationResetsVariablesToDefaults) {
  cmd::deploy_flags.server = "stale";
  cmd::deploy_flags.ssh_config = "stale";
  cmd::deploy_flags.skip_reload = true;
  cmd::generate_flags.key_size = 1;
  cmd::generate_flags.cn = "stale";
  auto root = tree();
  EXPECT_EQ(cmd::deploy_flags.server, "httpd");
  EXPECT_EQ(cmd::deploy_flags.ssh_config, "/home/tester/.ssh/config");
  EXPECT_FALSE(cmd::deploy_flags.skip_reload);
  EXPECT_EQ(cmd::generate_flags.key_size, 2048);
  EXPECT_EQ(cmd::generate_flags.cn, "");
}

}  // namespace
}  // namespace cli
