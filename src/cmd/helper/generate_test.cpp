#include "cmd/helper/generate.h"

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "support/catalogue_fixtures.h"

using namespace testing_support;

namespace {

TEST(ValidateEmailFormat, AcceptsOnlyAWholeAddressOfTheAcceptedForm) {
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"a@b.cd", true},
      {"admin@example.com", true},
      {"John.Doe+certs@mail.Example.COM", true},
      {"x_%+-.y@a-b.c-d.org", true},
      {"1@2.io", true},
      {"a@b..cd", true},  // dots may repeat after the at sign
      {"a@..cd", true},   // "." before the last dot is enough
      {"a@b-.cd", true},
      {".a.@b.cd", true},
      {"a@b.cd.ef", true},
      {"", false},
      {"a@b.cd\n", false},  // nothing may follow the last letters
      {"a@b.cd\r\n", false},
      {"\na@b.cd", false},
      {" a@b.cd", false},
      {"a@b.cd ", false},
      {"a@b", false},    // no dot after the at sign
      {"a@b.c", false},  // last part of one letter
      {"a@b.cd.e", false},
      {"a@.cd", false},  // nothing between the at sign and the dot
      {"@b.cd", false},
      {"a@", false},
      {"a.b.cd", false},
      {"a@@b.cd", false},
      {"a@b@c.de", false},
      {"a b@c.de", false},
      {"a@b_c.de", false},  // underscore only before the at sign
      {"a@b.c1", false},
      {"a@b.c-d", false},
      {"a@b.cd.", false},
      {"\xc3\xa9@b.cd", false},  // é
      {"a@b.\xc3\xa9\xc3\xa9", false},
      {std::string("a@b.cd\0", 7), false},
  };
  const std::regex pattern(R"(^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\.[a-zA-Z]{2,}$)");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    // The table itself is checked against the pattern, so a wrong row cannot hide a fault.
    ASSERT_EQ(std::regex_match(c.text, pattern), c.ok);
    auto s = cmd::validateEmailFormat(c.text);
    EXPECT_EQ(s.has_value(), c.ok);
    if (!s) {
      EXPECT_EQ(s.error().message(), "invalid email address format");
    }
  }
}

TEST(CreateEmptyFile, CreatesAMissingFileWithTheMaskedMode) {
  TempDir dir;
  ASSERT_TRUE(cmd::createEmptyFile(dir / "cert.pem"));
  EXPECT_EQ(ReadFileOr(dir / "cert.pem"), "");
  EXPECT_EQ(FileMode(dir / "cert.pem"), Masked(0666));
}

TEST(CreateEmptyFile, EmptiesAnExistingFileAndKeepsItsMode) {
  TempDir dir;
  WriteFile(dir / "ca.pem", "-----BEGIN CERTIFICATE-----\n...\n", 0600);
  ASSERT_TRUE(cmd::createEmptyFile(dir / "ca.pem"));
  EXPECT_EQ(ReadFileOr(dir / "ca.pem"), "");
  EXPECT_EQ(FileMode(dir / "ca.pem"), mode_t{0600});
}

TEST(CreateEmptyFile, ReportsTheOpenError) {
  TempDir dir;
  auto missing = cmd::createEmptyFile(dir / "no-such-dir/cert.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + (dir / "no-such-dir/cert.pem") + ": no such file or directory");
  EXPECT_TRUE(missing.error().isNotExist());

  MakeDirs(dir / "cert.pem");
  auto is_dir = cmd::createEmptyFile(dir / "cert.pem");
  ASSERT_FALSE(is_dir);
  EXPECT_EQ(is_dir.error().message(), "open " + (dir / "cert.pem") + ": is a directory");
}

TEST(BuildSubject, EscapesOnlyWhatWouldSplitAValue) {
  struct Case {
    const char* name;
    std::vector<std::string> values;  // C, ST, L, O, OU, CN, emailAddress
    std::string want;
  };
  const Case cases[] = {
      {"plain values verbatim, what openssl gives no meaning too",
       {"US", "CA", "San Francisco", "Acme, Inc.", "#IT=ops", " *.my shop.example.com", "ab@example.com"},
       "/C=US/ST=CA/L=San Francisco/O=Acme, Inc./OU=#IT=ops/CN= *.my "
       "shop.example.com/emailAddress=ab@example.com"},
      {"plus would start another attribute of the same RDN",
       {"", "", "", "Shop GmbH + Co. KG", "+", "", "admin+tls@example.com"},
       "/C=/ST=/L=/O=Shop GmbH \\+ Co. KG/OU=\\+/CN=/emailAddress=admin\\+tls@example.com"},
      {"empty values keep their attributes",
       {"", "", "", "", "", "shop.example.com", "a@b.cd"},
       "/C=/ST=/L=/O=/OU=/CN=shop.example.com/emailAddress=a@b.cd"},
      {"slash and backslash",
       {"U/S", "\\", "a\\/b", "R/D\\Labs", "/OU=x", "cn/", "a@b.cd"},
       "/C=U\\/S/ST=\\\\/L=a\\\\\\/b/O=R\\/D\\\\Labs/OU=\\/OU=x/CN=cn\\//emailAddress=a@b.cd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& v = c.values;
    EXPECT_EQ(cmd::buildSubject(v[0], v[1], v[2], v[3], v[4], v[5], v[6]), c.want);
  }
}

class KeepPreviousFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(dir_ / "key.pem", "KEY", 0600);
    WriteFile(dir_ / "d.csr", "CSR");
    WriteFile(dir_ / "cert.pem", "");  // an empty placeholder
    ASSERT_EQ(::symlink("elsewhere/ca.pem", (dir_ / "ca.pem").c_str()), 0);
  }
  platform::Result<std::optional<cmd::KeptFiles>> keep(std::time_t now = kNow) {
    return cmd::keepPreviousFiles(dir_.path(), {"key.pem", "d.csr", "cert.pem", "ca.pem", "missing.pem"},
                                  now);
  }
  // The files are where they were, as they were.
  void expectInPlace() {
    EXPECT_EQ(ReadFileOr(dir_ / "key.pem"), "KEY");
    EXPECT_EQ(ReadFileOr(dir_ / "d.csr"), "CSR");
    EXPECT_EQ(ReadFileOr(dir_ / "cert.pem"), "");
    EXPECT_EQ(std::filesystem::read_symlink(dir_ / "ca.pem"), "elsewhere/ca.pem");
  }
  // The kept files: those that were not empty, the key with its mode, the link as a link.
  void expectKept(const std::string& folder) {
    EXPECT_EQ(DirNames(folder), (std::vector<std::string>{"ca.pem", "d.csr", "key.pem"}));
    EXPECT_EQ(ReadFileOr(folder + "/key.pem"), "KEY");
    EXPECT_EQ(FileMode(folder + "/key.pem"), mode_t{0600});
    EXPECT_EQ(ReadFileOr(folder + "/d.csr"), "CSR");
    EXPECT_EQ(std::filesystem::read_symlink(folder + "/ca.pem"), "elsewhere/ca.pem");
  }

  static constexpr std::time_t kNow = 1798761599;  // 2026-12-31 23:59:59 UTC
  TempDir dir_;
};

TEST_F(KeepPreviousFiles, SecondNamesInAFolderOfTheUtcTime) {
  auto first = keep();
  ASSERT_TRUE(first && *first) << (first ? "nothing kept" : first.error().message());
  EXPECT_EQ((*first)->dir, dir_ / "previous/20261231T235959Z");
  EXPECT_EQ((*first)->names, (std::vector<std::string>{"key.pem", "d.csr", "ca.pem"}));
  expectKept((*first)->dir);
  expectInPlace();
  EXPECT_EQ(FileMode(dir_ / "previous"), mode_t{0700});
  // A second run within the same second gets a folder of its own.
  auto second = keep();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->dir, dir_ / "previous/20261231T235959Z-2");
  expectKept((*first)->dir);
}

TEST_F(KeepPreviousFiles, NothingToKeepMakesNoFolder) {
  for (const char* f : {"key.pem", "d.csr", "ca.pem"}) ::unlink((dir_ / f).c_str());
  auto kept = keep();
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->has_value());
  EXPECT_FALSE(PathExists(dir_ / "previous"));
}

TEST_F(KeepPreviousFiles, PreviousMustBeADirectoryOfItsOwn) {
  TempDir elsewhere;
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (dir_ / "previous").c_str()), 0);
  auto kept = keep();
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message(), "\"" + (dir_ / "previous") + "\" is not a directory");
  EXPECT_EQ(DirNames(elsewhere.path()), std::vector<std::string>{});
  expectInPlace();
}

// previous/ on a file system of its own: no hard link reaches it, so the files are copied; when
// that file system is full, the copy fails and leaves nothing behind.
TEST_F(KeepPreviousFiles, CopiesWhereNoLinkCanBeMadeAndFailsWholeOnAFullDisk) {
  MakeDirs(dir_ / "previous");
  TmpfsMount fs(dir_ / "previous", "64k");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << fs.error();
  auto kept = keep();
  ASSERT_TRUE(kept && *kept) << (kept ? "nothing kept" : kept.error().message());
  expectKept((*kept)->dir);
  expectInPlace();

  FillUp(dir_ / "previous");
  auto full = keep(kNow + 1);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().message().ends_with(": no space left on device")) << full.error().message();
  EXPECT_EQ(DirNames(dir_ / "previous"), (std::vector<std::string>{"20261231T235959Z", "filler"}));
  expectInPlace();
}

}  // namespace
