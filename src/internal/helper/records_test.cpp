/*
 * Tests the deployment record line format and its file. A plain record and an awkward one must
 * survive a round trip. Damaged lines must fail with their reason, and a file with a comment, a
 * blank and a broken line must yield its good records. Many processes appending at once must keep
 * every line whole. Every record starts from sample() with single fields changed, so a failing
 * comparison points at the change.
 */
#include "internal/helper/records.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/harness.h"

using namespace testing_support;

namespace {

internal::DeployRecord sample() {
  return {
      .time = 1797522260,  // 2026-12-17T15:44:20Z
      .host = "web1",
      .user = "deploy",
      .address = "web1.example.com",
      .port = "22",
      .server = "nginx",
      .remote = {"/etc/nginx/ssl/shop.example.com.ca", "/etc/nginx/ssl/shop.example.com.crt",
                 "/etc/nginx/ssl/shop.example.com.key"},
      .tls_port = 443,
      .tls_host = "",
      .sha256 = "AB:CD:EF",
      .expires = 1805300000,
  };
}

TEST(DeployRecord, ReadsBackWhatItWrote) {
  internal::DeployRecord plain = sample();
  // The plain form needs no escapes, omits tls-host because it is empty, and joins user, address
  // and port into one word.
  EXPECT_EQ(internal::FormatRecord(plain),
            "2026-12-17T15:44:20Z host=web1 address=deploy@web1.example.com:22 server=nginx "
            "ca=/etc/nginx/ssl/shop.example.com.ca crt=/etc/nginx/ssl/shop.example.com.crt "
            "key=/etc/nginx/ssl/shop.example.com.key tls-port=443 sha256=AB:CD:EF expires=2027-03-17T16:13:20Z");

  internal::DeployRecord odd = sample();
  // The blank, '#', '%' and '=' here must all be escaped; the colons in the address force
  // brackets.
  odd.host = "web 1#%=";
  odd.address = "::1";
  odd.port = "2222";
  odd.user = "us er";
  // A tab and a line feed inside a path must be escaped, or the written line would split.
  odd.remote[1] = "/srv/my certs/a=b\tc\n.crt";
  odd.tls_host = "front.example.com";
  odd.tls_port = 8443;
  for (const internal::DeployRecord& r : {plain, odd}) {
    const std::string line = internal::FormatRecord(r);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    auto back = internal::ParseRecord(line);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, r) << line;
  }
  EXPECT_NE(internal::FormatRecord(odd).find("address=us%20er@[::1]:2222"), std::string::npos);
}

TEST(DeployRecord, RefusesADamagedLineWithItsReason) {
  const std::string good = internal::FormatRecord(sample());
  // Cuts one key=value word out of the good line, leaving a doubled blank behind, so that only
  // that key goes missing.
  auto without = [&good](std::string_view word) {
    std::string line = good;
    const size_t at = line.find(word);
    return line.erase(at, line.find(' ', at) - at);
  };
  struct Case {
    std::string line;
    std::string want;
  };
  // The second row is well formed but names a day that does not exist. The ":22" row removes the
  // port colon from the address, and the tls-port row puts 0 below the port range.
  const Case cases[] = {
      {"yesterday host=web1", "\"yesterday\" is no time like 2026-12-17T15:44:20Z"},
      {"2026-02-31T00:00:00Z host=web1", "\"2026-02-31T00:00:00Z\" is no time"},
      {good + " stray", "\"stray\" is no key=value word"},
      {good + " note=%4", "\"note=%4\" holds a broken %-escape"},
      {without("server="), "no server="},
      {without("expires="), "no expires="},
      {without("sha256="), "no sha256="},
      {std::string(good).replace(good.find(":22 "), 3, " "), "is no user@host:port"},
      {std::string(good).replace(good.find("tls-port=443"), 12, "tls-port=0"), "tls-port=\"0\" is no port"},
  };
  for (const Case& c : cases) {
    auto r = internal::ParseRecord(c.line);
    ASSERT_FALSE(r) << c.line;
    // Messages are matched by substring, so only the telling part of each has to be exact.
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
  }
}

TEST(DeployRecord, AFileSkipsDamagedLinesAndKeepsTheRest) {
  TempDir dir;
  const std::string path = dir.path() + "/deployments.txt";
  internal::DeployRecord first = sample(), second = sample(), other = sample();
  // A later deployment to the same host. LatestPerHost must choose it over first while keeping
  // that host's first position.
  second.time += 86400;
  second.sha256 = "11:22";
  other.host = "web2";
  WriteFile(path, "# hand-written note\n" + internal::FormatRecord(first) + "\n\ngarbage line\n" +
                      internal::FormatRecord(other) + "\n" + internal::FormatRecord(second));
  internal::RecordFile file = internal::ReadRecords(path);
  EXPECT_EQ(file.records, (std::vector<internal::DeployRecord>{first, other, second}));
  ASSERT_EQ(file.warnings.size(), 1u);
  EXPECT_EQ(file.warnings[0], "Skipping line 4 of " + path + ": \"garbage\" is no time like 2026-12-17T15:44:20Z");
  // web1 comes first because it was recorded first, but it now holds second, the later record.
  EXPECT_EQ(internal::LatestPerHost(file.records), (std::vector<internal::DeployRecord>{second, other}));

  EXPECT_TRUE(internal::ReadRecords(dir.path() + "/missing.txt").records.empty());
  EXPECT_TRUE(internal::ReadRecords(dir.path() + "/missing.txt").warnings.empty());
  // A directory as the path cannot be read as a file, so it gives exactly one warning.
  internal::RecordFile unreadable = internal::ReadRecords(dir.path());
  ASSERT_EQ(unreadable.warnings.size(), 1u);
  EXPECT_EQ(unreadable.warnings[0].rfind("Could not read the deployment records: ", 0), 0u);
}

// Runs that deploy at once each add their line whole: none is lost, split or joined.
TEST(DeployRecord, ParallelAppendsKeepEveryLineWhole) {
  TempDir dir;
  const std::string cn = dir.path() + "/cn.txt";
  const std::string path = dir.path() + "/deployments.txt";
  // The file ends without a line feed. The first append must still start on a fresh line, or it
  // would join this record and the counts below would fail.
  WriteFile(path, internal::FormatRecord(sample()));  // a hand-edited last line without line feed
  constexpr int kWriters = 8, kEach = 20;
  std::vector<pid_t> children;
  // Separate processes rather than threads, so the writers share nothing but the file and the lock
  // on cn.
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
      internal::DeployRecord r = sample();
      r.host = "writer" + std::to_string(w);
      r.remote[0] = std::string(3000, 'x');  // longer than a pipe's atomic write
      bool ok = true;
      // Once an append fails, ok stays false and && skips the remaining appends.
      for (int i = 0; i < kEach; ++i) ok = ok && internal::AppendRecord(path, cn, r).has_value();
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  internal::RecordFile file = internal::ReadRecords(path);
  // Any warning means some line was split or joined.
  EXPECT_TRUE(file.warnings.empty()) << file.warnings[0];
  // 1 + 8 * 20 = 161 records: the hand-written line plus every append.
  EXPECT_EQ(file.records.size(), size_t{1 + kWriters * kEach});
  // 1 + 8 = 9 hosts: web1 and writer0 through writer7.
  EXPECT_EQ(internal::LatestPerHost(file.records).size(), size_t{1 + kWriters});
}

}  // namespace
