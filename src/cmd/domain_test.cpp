/*
 * Tests for domain discovery through internal::AvailableDomains and for internal::AddCommonName,
 * using files under temporary home or working directories set by scoped overrides. buildTree lays
 * out a configuration directory mixing complete sets, legacy-named files, partial sets, nested
 * previous/ sets, a directory named like a file, an empty directory and a symlink. The expected
 * lists show which of these count as domains. One test runs discovery and runDomainList as an
 * unprivileged user, to compare how each treats a domain directory it cannot query.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cmd/cmd.h"
#include "internal/common_names.h"
#include "internal/layout.h"
#include "support/catalogue_fixtures.h"

using namespace testing_support;

namespace {

using Names = std::vector<std::string>;

void touch(const std::string& dir, std::initializer_list<std::string_view> files) {
  for (std::string_view f : files) WriteFile(dir + "/" + std::string(f), "");
}

// A configuration directory with every kind of entry discovery has to tell apart.
void buildTree(const std::string& cfg) {
  WriteFile(cfg + "/openssl.conf", "x");
  WriteFile(cfg + "/cn.txt", "b.example.com\n");
  // Files directly in the configuration directory; they are absent from every expected list.
  touch(cfg, {"ca.pem", "cert.pem", "key.pem"});  // loose files are never a domain
  touch(cfg + "/b.example.com", {"ca.pem", "cert.pem", "key.pem", "b.example.com.csr"});
  touch(cfg + "/A.example.com", {"ca.pem", "cert.pem", "key.pem"});
  touch(cfg + "/a.example.com",
        {"ca.pem", "cert.pem", "a.example.com.ca", "a.example.com.crt", "a.example.com.key"});
  touch(cfg + "/only-key", {"key.pem"});
  // The sets `new` kept: neither domains of their own nor a domain's set.
  touch(cfg + "/b.example.com/previous/20261231T235959Z", {"ca.pem", "cert.pem", "key.pem"});
  touch(cfg + "/only-key/previous/20261231T235959Z", {"ca.pem", "cert.pem", "key.pem"});
  touch(cfg + "/other-legacy", {"x.ca", "x.crt", "x.key"});
  touch(cfg + "/half-legacy", {"half-legacy.ca", "half-legacy.key"});
  touch(cfg + "/pem-dirs", {"ca.pem", "key.pem"});
  MakeDirs(cfg + "/pem-dirs/cert.pem");  // a directory of that name is present too
  MakeDirs(cfg + "/empty");
  ::symlink((cfg + "/b.example.com").c_str(), (cfg + "/link.example.com").c_str());
}

// The expected order is bytewise, so "A.example.com" ('A' is 0x41) sorts before "a.example.com"
// (0x61). only-key, other-legacy, half-legacy, empty and link.example.com are all left out.
// pem-dirs is kept even though its cert.pem is a directory.
TEST(AvailableDomains, OffersCompleteDirectoriesSortedByByte) {
  TempDir home;
  ScopedEnv env("HOME", home.path());
  // Before buildTree runs there is no configuration directory, and the result is empty.
  EXPECT_EQ(internal::AvailableDomains(), Names{}) << "no configuration directory";

  buildTree(home / ".config/openssl");
  StdoutCapture out;
  Names got = internal::AvailableDomains();
  // Discovery prints nothing to standard output.
  EXPECT_EQ(out.Finish(), "");
  EXPECT_EQ(got, (Names{"A.example.com", "a.example.com", "b.example.com", "pem-dirs"}));
}

TEST(AvailableDomains, WithoutAHomeDirectoryScansTheWorkingDirectory) {
  TempDir cwd;
  touch(cwd / ".config/openssl/here.example.com", {"ca.pem", "cert.pem", "key.pem"});
  ScopedCwd in(cwd.path());
  // HOME unset and HOME empty both fall back to .config/openssl under the working directory.
  for (std::optional<std::string> home : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    ScopedEnv env("HOME", home);
    EXPECT_EQ(internal::AvailableDomains(), Names{"here.example.com"});
  }
}

// A configuration path that is a regular file yields an empty list.
TEST(AvailableDomains, AConfigurationPathThatIsNoDirectoryGivesNothing) {
  TempDir home;
  ScopedEnv env("HOME", home.path());
  WriteFile(home / ".config/openssl", "a file");
  EXPECT_EQ(internal::AvailableDomains(), Names{});
}

// Discovery counts a file it may not query as present; `domain list` counts it as absent.
TEST(AvailableDomains, AFileThatCannotBeQueriedIsPresentForDiscoveryButNotForTheList) {
  TempDir home;
  const std::string cfg = home / ".config/openssl";
  WriteFile(cfg + "/cn.txt", "sealed.example.com\n");
  GiveToUnprivileged(home.path());
  touch(cfg + "/sealed.example.com", {"key.pem", "cert.pem"});
  ::chmod((cfg + "/sealed.example.com").c_str(), 0700);
  if (::geteuid() != 0) ::chmod((cfg + "/sealed.example.com").c_str(), 0);

  std::string got = RunUnprivileged([&] {
    ScopedEnv env("HOME", home.path());
    std::string text;
    for (const auto& d : internal::AvailableDomains()) text += d + "\n";
    StdoutCapture out;
    cmd::runDomainList(cli::Command(cli::CommandInfo{.use = "list"}), {});
    return text + "--\n" + out.Finish();
  });
  // Discovery lists sealed.example.com, while the listing shows the name with no tag line beneath
  // it.
  EXPECT_EQ(got, "sealed.example.com\n--\nCommon Names (1):\n  1. sealed.example.com\n");
  ::chmod((cfg + "/sealed.example.com").c_str(), 0755);
}

// AddCommonName returns true when it appends and false for a name already present. The file is
// created with mode 0644, reduced by the umask.
TEST(AddCommonName, AppendsANameOnceOnItsOwnLine) {
  TempDir dir;
  const std::string cn = dir / "cn.txt";
  EXPECT_EQ(internal::AddCommonName(cn, "shop.example.com"), true);
  EXPECT_EQ(ReadFileOr(cn), "shop.example.com\n");
  EXPECT_EQ(FileMode(cn), Masked(0644));
  EXPECT_EQ(internal::AddCommonName(cn, "shop.example.com"), false);

  // The padded name is written exactly as given, but LoadCommonNames gives it back trimmed.
  EXPECT_EQ(internal::AddCommonName(cn, "  padded.example.com "), true);
  EXPECT_EQ(ReadFileOr(cn), "shop.example.com\n  padded.example.com \n");
  EXPECT_EQ(internal::LoadCommonNames(cn).value_or(Names{}),
            (Names{"shop.example.com", "padded.example.com"}));

  // A last line edited by hand without its line feed is ended first.
  WriteFile(cn, "hand.example.com");
  // The existing last line "hand.example.com" had no line feed, so one is written before the new
  // name.
  EXPECT_EQ(internal::AddCommonName(cn, "api.example.com"), true);
  EXPECT_EQ(ReadFileOr(cn), "hand.example.com\napi.example.com\n");
}

TEST(AddCommonName, ReturnsTheOpenErrorUnchanged) {
  TempDir dir;
  MakeDirs(dir / "cn.txt");
  auto added = internal::AddCommonName(dir / "cn.txt", "x");
  ASSERT_FALSE(added.has_value());
  // The open error reaches the caller as "open <path>: is a directory", with nothing added.
  EXPECT_EQ(added.error().message(), "open " + dir / "cn.txt" + ": is a directory");
}

}  // namespace
