// What scripts go by: the exit status of every command's main outcomes. 0 when the command did
// what was asked (nothing to do counts as done), 1 when it failed or was refused or cancelled, 2
// for a mistake on the command line. Ctrl-C (130) is in the suites of the widgets and of new.
#include <string>
#include <vector>

#include "support/deploy_fixture.h"

namespace {

using testing::HasSubstr;
using namespace testing_support;

class ExitStatusTest : public DeployTest {
 protected:
  void SetUp() override {
    DeployTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    PutDomainFiles(domainDir());
    WriteFile(home_ / ".config/openssl/cn.txt", "shop.example.com\n");
    AppendSshConfig(home_.path(), SshConfigBlock("down", "127.0.0.1", freeLoopbackPort(), CurrentUser(), key_->path));
    Tool("nginx", "echo 'nginx: configuration file test is successful'");
    Tool("systemctl", "exit 0");
  }

  std::vector<std::string> deployTo(const std::string& host, std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"deploy",    "--host",     host,       "--domain",   kDomain,
                                     "--server",  "nginx",      "--ca-path", files_.ca,   "--crt-path",
                                     files_.crt,  "--key-path", files_.key, "--skip-tls-check"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
};

TEST_F(ExitStatusTest, EveryCommandsMainOutcomes) {
  struct Row {
    std::string what;
    std::vector<std::string> args;
    std::string input;
    int status;
  };
  const Row rows[] = {
      {"version", {"--version"}, "", 0},
      {"help", {"deploy", "--help"}, "", 0},
      {"unknown command", {"bogus"}, "", 2},
      {"unknown flag", {"domain", "list", "--bogus"}, "", 2},
      {"missing argument", {"domain", "add"}, "", 2},
      {"unknown help topic", {"help", "nosuch"}, "", 2},
      {"bad flag value", {"new", "--key-size", "many"}, "", 2},
      {"list", {"domain", "list"}, "", 0},
      {"search without a match", {"domain", "search", "nomatch"}, "", 0},
      {"add", {"domain", "add", "api.example.com"}, "", 0},
      {"add what is there", {"domain", "add", "api.example.com"}, "", 0},
      {"remove what is not there", {"domain", "remove", "gone.example.com"}, "", 0},
      {"refused name", {"domain", "add", "a\tb"}, "", 1},
      {"config show", {"config", "show"}, "", 0},
      {"config reset answered no", {"config", "reset"}, "n\n", 1},
      {"new", {"new", "--no-interactive", "--cn", "api.example.com", "--email", kEmail}, "", 0},
      {"new without --cn", {"new", "--no-interactive", "--email", kEmail}, "", 2},
      {"deploy", deployTo("web"), "y\n", 0},
      {"deploy answered no", deployTo("web"), "n\n", 1},
      {"deploy to an unknown host", deployTo("web9"), "y\n", 1},
      {"deploy to a host that is down", deployTo("down"), "y\n", 1},
      {"deploy with --jobs 0", deployTo("web", {"--jobs", "0"}), "y\n", 2},
      {"dry run", deployTo("web", {"--dry-run"}), "", 0},
      {"dry run to a host that is down", deployTo("down", {"--dry-run"}), "", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    RunResult r = RunKeyferry(home_.path(), row.args, row.input);
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
  }
}

// A failed reload whose output ends with the line a successful run ends with: the exit status, not
// the last line, tells a script what happened.
TEST_F(ExitStatusTest, ServerOutputCannotPassForSuccess) {
  Tool("systemctl", "echo 'The new SSL certificate is now active.'; exit 1");
  Tool("service", "echo 'The new SSL certificate is now active.'; exit 1");
  RunResult r = RunKeyferry(home_.path(), deployTo("web"), "y\n");
  EXPECT_THAT(r.out, HasSubstr("Failed to reload service: "));
  EXPECT_THAT(r.out, HasSubstr("\nThe new SSL certificate is now active.\n"));
  EXPECT_EQ(r.status, 1);
}

}  // namespace
