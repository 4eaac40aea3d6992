/*
 * Tests the remote-upload helpers against fixed inputs. It checks the shell quoting of a path by
 * running the quoted word through /bin/sh. It also checks the file mode chosen for an uploaded
 * path, the temporary upload name built from a process id and nanoseconds, and the hidden staging
 * name placed beside a target path.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/ssh.h"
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
    // Every expected word uses single quotes alone: a quote inside the path closes the quoted run
    // and reopens it around a double-quoted quote, so no backslash ever appears.
    EXPECT_EQ(word.find('\\'), std::string::npos);
    // A POSIX shell must see exactly one argument holding the path.
    testing_support::RunOptions o;
    o.program = "/bin/sh";
    // printf repeats '%s|' for each argument. The output equals the path plus one bar only if the
    // shell passed a single argument with no expansion, splitting or command run. The bar also
    // keeps an empty path or a trailing newline visible.
    o.args = {"-c", "printf '%s|' " + word};
    auto r = testing_support::Run(o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.path + "|");
  }
}

TEST(UploadMode, KeyFilesArePrivate) {
  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/etc/ssl/private/shop.example.com.key", "600"},
      {"/etc/nginx/key.pem", "600"},
      {"/etc/ssl/private.key/shop.crt", "600"},
      {"/etc/monkey.pem", "600"},
      {"/etc/ssl/certs/shop.example.com.crt", "644"},
      {"/etc/ssl/Site.KEY", "644"},
      {"/etc/ssl/key", "644"},
      {"/etc/ssl/ca.pem", "644"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(uploadMode(c.path), c.want);
  }
}

TEST(TempUploadName, HoldsPidAndNanoseconds) {
  EXPECT_EQ(tempUploadName(4242, 1733990000123456789), "/tmp/temp_cert_4242_1733990000123456789");
  EXPECT_EQ(tempUploadName(1, 0), "/tmp/temp_cert_1_0");
}

TEST(StagingName, IsAHiddenNameInTheSameDirectory) {
  struct Case {
    std::string path, want;
  };
  const std::vector<Case> cases = {
      {"/etc/ssl/site.key", "/etc/ssl/.site.key.keyferry_7_42"},
      {"/etc/ssl/site.crt.backup", "/etc/ssl/.site.crt.backup.keyferry_7_42"},
      {"site.crt", ".site.crt.keyferry_7_42"},
      {"--help", ".--help.keyferry_7_42"},
      {"/a//b/../c", "/a//b/../.c.keyferry_7_42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(stagingName(c.path, 7, 42), c.want);
  }
}

}  // namespace
}  // namespace internal
