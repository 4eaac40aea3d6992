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
  RunResult deployToUnknownHost(const std::string& typed) {
    RunResult r = RunKeyferry(home_.path(), {"deploy", "--host", "nothere"}, typed);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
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
  const std::string not_found = "Host 'nothere' not found in SSH config\nAvailable hosts:\n  - web\n";
  const std::string out = deployToUnknownHost("\n").out;
  const size_t list = out.find("Select domain: ");
  ASSERT_NE(list, std::string::npos) << out;
  ASSERT_TRUE(out.ends_with(not_found)) << out;
  EXPECT_LT(list, out.size() - not_found.size());
}

}  // namespace
