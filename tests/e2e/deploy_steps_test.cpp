// The steps of `deploy` before it connects, which need no server: the domain is chosen before
// the host is looked up in the SSH configuration, so a --host that is no alias is reported only
// after the domain selection.
#include <gtest/gtest.h>

#include <string>

#include "support/harness.h"

namespace {

using namespace testing_support;

class DeploySteps : public ::testing::Test {
 protected:
  void SetUp() override {
    SeedConfig(home_.path());
    WriteFile(home_ / ".ssh/config", "Host web\n    HostName 127.0.0.1\n");
  }
  // Such a run never deploys: it fails (status 1) at the domain or at the host.
  RunResult deployToUnknownHost(const std::string& typed) {
    RunResult r = RunKeyferry(home_.path(), {"deploy", "--host", "nothere"}, typed);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 1);
    return r;
  }

  TempDir home_;
};

TEST_F(DeploySteps, WithoutADomainToChooseTheHostIsNeverLookedUp) {
  EXPECT_EQ(deployToUnknownHost("").out,
            "No certificate directories found in ~/.config/openssl/\n"
            "Please generate certificates first using 'keyferry new'\n");
}

TEST_F(DeploySteps, AnUnknownHostIsReportedAfterTheDomainIsChosen) {
  for (const char* file : {"ca.pem", "cert.pem", "key.pem"}) {
    WriteFile(home_ / ".config/openssl/shop.example.com/" + file, "");
  }
  // In a pipe the list leaves its one plain line, the domain chosen.
  EXPECT_EQ(deployToUnknownHost("\n").out,
            "> shop.example.com\nHost 'nothere' not found in SSH config\nAvailable hosts:\n  - web\n");
}

// Aliases from the SSH configuration, and the host given, reach the terminal with their control
// characters escaped: in the host list and in the lines about a host that is not there.
TEST_F(DeploySteps, HostNamesAreShownWithTheirControlCharactersEscaped) {
  for (const char* file : {"ca.pem", "cert.pem", "key.pem"}) {
    WriteFile(home_ / ".config/openssl/shop.example.com/" + file, "");
  }
  WriteFile(home_ / ".ssh/config", "Host web\x1b[2J\n    HostName 127.0.0.1\nHost db\x07\n");
  RunResult unknown = RunKeyferry(home_.path(), {"deploy", "--host", "nothere\x1b]0;owned\x07"}, "\n");
  EXPECT_EQ(unknown.out,
            "> shop.example.com\nHost 'nothere\\x1b]0;owned\\a' not found in SSH config\nAvailable hosts:\n"
            "  - db\\a\n  - web\\x1b[2J\n");
  RunResult chosen = RunKeyferry(home_.path(), {"deploy", "--domain", "shop.example.com"}, "\x1b[B\n");
  EXPECT_TRUE(chosen.out.starts_with("> web\\x1b[2J\n")) << chosen.out;
}

}  // namespace
