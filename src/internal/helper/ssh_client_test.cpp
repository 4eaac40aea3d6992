#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/helper/ssh.h"
#include "internal/helper/ssh_connection.h"
#include "support/harness.h"

namespace internal {
namespace {

TEST(QuotePathWord, ShellReadsThePathBack) {
  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/etc/ssl/site.crt", "'/etc/ssl/site.crt'"},
      {"/etc/my certs/site.crt", "'/etc/my certs/site.crt'"},
      {"/etc/it's/site.crt", "'/etc/it'\"'\"'s/site.crt'"},
      {"'", "''\"'\"''"},
      {"", "''"},
      {"/tmp/$(touch x);`id`&*?\"\t\n", "'/tmp/$(touch x);`id`&*?\"\t\n'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string word = quotePathWord(c.path);
    EXPECT_EQ(word, c.want);
    EXPECT_EQ(word.find('\\'), std::string::npos);
    // A POSIX shell must see exactly one argument holding the path.
    testing_support::RunOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "printf '%s|' " + word};
    auto r = testing_support::Run(o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.path + "|");
  }
}

TEST(TempUploadName, HoldsPidAndNanoseconds) {
  EXPECT_EQ(tempUploadName(4242, 1733990000123456789), "/tmp/temp_cert_4242_1733990000123456789");
  EXPECT_EQ(tempUploadName(1, 0), "/tmp/temp_cert_1_0");
}

// The bounds a deployment runs with; a short bound is exercised against a silent peer in
// tests/e2e/ssh_test.cpp, so that no test waits the default's 30 s.
TEST(SSHOptions, DefaultBoundsAndTheirWords) {
  const SSHOptions defaults;
  EXPECT_EQ(defaults.timeout, std::chrono::seconds(30));
  EXPECT_EQ(defaults.keepalive_interval, std::chrono::seconds(15));
  EXPECT_EQ(ssh_detail::timedOutText(defaults.timeout), "timed out: no answer from the server within 30 s");
  EXPECT_EQ(ssh_detail::timedOutText(std::chrono::milliseconds(1500)),
            "timed out: no answer from the server within 1500 ms");
}

}  // namespace
}  // namespace internal
