/*
 * Tests for ParseSSHConfig and expandTilde, each driven by a table of cases written to a temporary
 * file or run under a set HOME. The parser tests cover the keywords and their values, white space,
 * comments, repeated lines and blocks, and the two read bounds (file size and line length). They
 * also check which records and which error come back when reading fails or stops.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "internal/helper/ssh.h"
#include "support/harness.h"

namespace internal {

// This sits in namespace internal beside SSHConfig so that gtest's argument-dependent lookup finds
// it and prints failing records field by field; argument-dependent lookup would not see it inside
// the anonymous namespace.
void PrintTo(const SSHConfig& c, std::ostream* os) {
  *os << "{Host=" << testing::PrintToString(c.host) << " Hostname=" << testing::PrintToString(c.hostname)
      << " User=" << testing::PrintToString(c.user) << " Port=" << testing::PrintToString(c.port)
      << " IdentityFile=" << testing::PrintToString(c.identity_file) << "}";
}

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

// Builds the expected map keyed by host; the table rows list records as host, hostname, user,
// port, identity file.
SSHConfigMap mapOf(std::vector<SSHConfig> records) {
  SSHConfigMap m;
  for (auto& r : records) m[r.host] = r;
  return m;
}

// Each case overwrites the same "config" file in the shared directory before parsing it.
SSHConfigResult parseText(const TempDir& dir, std::string_view text) {
  WriteFile(dir / "config", text);
  return ParseSSHConfig(dir / "config");
}

TEST(ParseSSHConfig, ReadsHostBlocks) {
  // HOME is fixed so that the "~/" case expects /home/tester/.ssh/id_ed25519.
  ScopedEnv home("HOME", "/home/tester");
  struct Case {
    std::string name;
    std::string text;
    std::vector<SSHConfig> want;
  };
  // For example, in the "=" case "Port=2200" is a single field and is skipped, while "HostName =
  // h" splits into three fields, giving the value "= h".
  const std::vector<Case> cases = {
      {"empty file", "", {}},
      {"only comments and blank lines", "# a comment\n\n   \n\t# indented comment\n", {}},
      {"full block",
       "Host web\n  HostName 10.0.0.1\n  User deploy\n  Port 2222\n  IdentityFile /keys/web\n",
       {{"web", "10.0.0.1", "deploy", "2222", "/keys/web"}}},
      {"block without optional lines", "Host bare\n", {{"bare", "", "", "22", ""}}},
      {"global section changes no record",
       "User root\nPort 2200\nHostName global\nIdentityFile /k\nHost a\n  HostName h\n",
       {{"a", "h", "", "22", ""}}},
      {"two names on one Host line", "Host web1 web2\n  HostName h\n", {{"web1 web2", "h", "", "22", ""}}},
      {"asterisk is a plain name", "Host *\n  User everyone\n", {{"*", "", "everyone", "22", ""}}},
      {"repeated Host text replaces the record whole",
       "Host a\n  User u1\n  Port 1\nHost b\nHost a\n  HostName h2\n",
       {{"a", "h2", "", "22", ""}, {"b", "", "", "22", ""}}},
      {"Match and Include are ignored",
       "Host a\n  HostName h1\nMatch user x\n  HostName h2\nInclude /etc/ssh/other\n  User u\n",
       {{"a", "h2", "u", "22", ""}}},
      {"keywords ignore case",
       "HOST a\n  HOSTNAME h\n  user U\n  pOrT 7\n  IdentityFILE /k\n",
       {{"a", "h", "U", "7", "/k"}}},
      {"= without blanks is skipped, with blanks it is part of the value",
       "Host a\n  Port=2200\n  HostName = h\n",
       {{"a", "= h", "", "22", ""}}},
      {"a comment after a value belongs to the value",
       "Host a\n  HostName h # main server\n",
       {{"a", "h # main server", "", "22", ""}}},
      {"tabs and runs of blanks become single spaces",
       "Host\ta\n\tHostName\t h1  \t h2 \n",
       {{"a", "h1 h2", "", "22", ""}}},
      {"Unicode white space separates and trims", "\u00a0Host\u2003a\u00a0\n", {{"a", "", "", "22", ""}}},
      {"keyword without value is skipped",
       "Host a\n  HostName\n  User u\nHost\n",
       {{"a", "", "u", "22", ""}}},
      {"last line of a block wins",
       "Host a\n  Port 1\n  Port 2\n  User x\n  User y\n",
       {{"a", "", "y", "2", ""}}},
      {"port is kept as text", "Host a\n  Port ssh\n", {{"a", "", "", "ssh", ""}}},
      {"CRLF line ends", "Host a\r\n  HostName h\r\n  User u\r\n", {{"a", "h", "u", "22", ""}}},
      {"last line without a line feed", "Host a\n  HostName h", {{"a", "h", "", "22", ""}}},
      {"identity file with ~/",
       "Host a\n  IdentityFile ~/.ssh/id_ed25519\n",
       {{"a", "", "", "22", "/home/tester/.ssh/id_ed25519"}}},
      {"identity file with quotes is not expanded",
       "Host a\n  IdentityFile \"~/.ssh/id\"\n",
       {{"a", "", "", "22", "\"~/.ssh/id\""}}},
      {"# only starts a comment at the start", "Host a#b\n  User #u\n", {{"a#b", "", "#u", "22", ""}}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SSHConfigResult r = parseText(dir, c.text);
    EXPECT_FALSE(r.error.has_value()) << r.error->message();
    ASSERT_TRUE(r.hosts.has_value());
    EXPECT_EQ(*r.hosts, mapOf(c.want));
  }
}

// Only a failed open gives no map; the error is also recognised as "does not exist".
TEST(ParseSSHConfig, UnopenableFileGivesNoMap) {
  TempDir dir;
  SSHConfigResult r = ParseSSHConfig(dir / "missing");
  EXPECT_FALSE(r.hosts.has_value());
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message(), "open " + (dir / "missing") + ": no such file or directory");
  EXPECT_TRUE(r.error->isNotExist());
}

TEST(ParseSSHConfig, OnlyARegularFileOfBoundedSizeIsRead) {
  TempDir dir;
  // A FIFO would block the open, a device would never end; a directory is no file either.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A FIFO, /dev/zero and a directory are each refused at open with no map.
  for (const std::string& path : {dir / "fifo", std::string("/dev/zero"), dir.path()}) {
    SCOPED_TRACE(path);
    SSHConfigResult r = ParseSSHConfig(path);
    EXPECT_FALSE(r.hosts.has_value());
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->message(), "open " + path + ": not a regular file");
  }

  // Over the size bound, the records read so far come back with the error.
  const std::string comment = "# " + std::string(60000, 'x') + "\n";
  // Each comment line is 60003 bytes, under the line bound, so only the file-size bound can stop
  // the read; the loop leaves the text just over 64 << 20 = 67108864 bytes.
  std::string text = "Host before\n  HostName h\n";
  while (text.size() <= (size_t{64} << 20)) text += comment;
  WriteFile(dir / "big", text);
  SSHConfigResult r = ParseSSHConfig(dir / "big");
  ASSERT_TRUE(r.hosts.has_value());
  EXPECT_EQ(r.hosts->count("before"), 1u);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->message(), "read " + (dir / "big") + ": larger than 67108864 bytes");

  // Cut to exactly 67108864 bytes, the file reads without error, so the size bound includes its
  // own value.
  text.resize(size_t{64} << 20);
  WriteFile(dir / "big", text);
  r = ParseSSHConfig(dir / "big");
  EXPECT_FALSE(r.error.has_value()) << r.error->message();
}

TEST(ParseSSHConfig, LineLengthLimit) {
  struct Case {
    std::string name;
    size_t bytes;  // before the line end, a CR included
    std::string end;
    bool too_long;
  };
  // A line ending in CRLF is refused one byte sooner: 65535 bytes and then LF pass, but 65534
  // bytes and a CR (65535 counted) and then LF fail.
  const std::vector<Case> cases = {
      {"65535 bytes and LF", 65535, "\n", false},
      {"65536 bytes and LF", 65536, "\n", true},
      {"65534 bytes, CR, LF", 65534, "\r\n", false},
      {"65535 bytes, CR, LF", 65535, "\r\n", true},
      {"65535 bytes at the end of the file", 65535, "", false},
      {"65536 bytes at the end of the file", 65536, "", true},
      {"far longer line", 200000, "\n", true},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool cr = c.end == "\r\n";
    // Takes 7 bytes for "  User " and 1 for the CR, so the line is exactly c.bytes long.
    std::string line = "  User " + std::string(c.bytes - 7 - (cr ? 1 : 0), 'x') + (cr ? "\r" : "");
    ASSERT_EQ(line.size(), c.bytes);
    std::string text = "Host before\n  HostName h\nHost current\n" + line + c.end;
    // "Host after" is added only after a line end; without one it would join the long line.
    if (!c.end.empty()) text += "Host after\n";
    SSHConfigResult r = parseText(dir, text);
    ASSERT_TRUE(r.hosts.has_value());
    EXPECT_EQ(r.hosts->count("before"), 1u);
    // The record in progress when the reading stops is kept too.
    ASSERT_EQ(r.hosts->count("current"), 1u);
    if (c.too_long) {
      ASSERT_TRUE(r.error.has_value());
      EXPECT_EQ(r.error->message(), "line 4 of " + (dir / "config") + " is longer than 65535 bytes");
      EXPECT_EQ(r.hosts->at("current").user, "");
      EXPECT_EQ(r.hosts->count("after"), 0u);
    } else {
      EXPECT_FALSE(r.error.has_value()) << r.error->message();
      EXPECT_EQ(r.hosts->at("current").user, std::string(c.bytes - 7 - (cr ? 1 : 0), 'x'));
      EXPECT_EQ(r.hosts->count("after"), c.end.empty() ? 0u : 1u);
    }
  }
}

TEST(ExpandTilde, ReplacesLeadingTildeSlash) {
  struct Case {
    std::optional<std::string> home;
    std::string in;
    std::string want;
  };
  // JoinPath drops "." and ".." parts and doubled slashes; an unset or empty HOME leaves a
  // relative path, and "~/" alone gives HOME itself.
  const std::vector<Case> cases = {
      {"/home/t", "~/.ssh/id_rsa", "/home/t/.ssh/id_rsa"},
      {"/home/t", "~/", "/home/t"},
      {"/home/t/", "~/a/../b//c/./d", "/home/t/b/c/d"},
      {"/home/t", "~//x", "/home/t/x"},
      {"/home/t", "~", "~"},
      {"/home/t", "~bob/.ssh/id", "~bob/.ssh/id"},
      {"/home/t", "/keys/~/id", "/keys/~/id"},
      {"/home/t", "\"~/id\"", "\"~/id\""},
      {"/home/t", "", ""},
      {std::nullopt, "~/.ssh/id", ".ssh/id"},
      {std::nullopt, "~/", ""},
      {"", "~/x/./y", "x/y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in + " with HOME=" + c.home.value_or("<unset>"));
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(expandTilde(c.in), c.want);
  }
}

}  // namespace
}  // namespace internal
