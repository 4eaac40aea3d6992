/*
 * Tests the three functions declared in generate.h. The e-mail check is compared row by row
 * against a reference regular expression. The file tests cover a created mode, truncation of an
 * existing file and the wording of open errors, and the subject tests show which characters get
 * escaped. Files live in a TempDir from testing_support, which the test helpers read back.
 */
#include "cmd/generate.h"

#include <regex>

#include <gtest/gtest.h>

#include "support/catalogue_fixtures.h"

using namespace testing_support;

namespace {

// The rows probe the edges: dots may appear anywhere in the domain, the final part must be two or
// more ASCII letters, and whitespace, line ends, non-ASCII bytes and an embedded NUL are all
// refused.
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
  // std::regex_match must cover the whole text, so a trailing "\n" or " " fails the reference
  // exactly as it must fail the function.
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

// Masked(0666) is the mode expected for a new file, matching the header's contract that the file
// is created as 0666 before the umask.
TEST(CreateEmptyFile, CreatesAMissingFileWithTheMaskedMode) {
  TempDir dir;
  ASSERT_TRUE(cmd::createEmptyFile(dir / "cert.pem"));
  EXPECT_EQ(ReadFileOr(dir / "cert.pem"), "");
  EXPECT_EQ(FileMode(dir / "cert.pem"), Masked(0666));
}

// The mode given to open applies only when it creates the file, so an existing 0600 file is
// truncated but keeps 0600.
TEST(CreateEmptyFile, EmptiesAnExistingFileAndKeepsItsMode) {
  TempDir dir;
  WriteFile(dir / "ca.pem", "-----BEGIN CERTIFICATE-----\n...\n", 0600);
  ASSERT_TRUE(cmd::createEmptyFile(dir / "ca.pem"));
  EXPECT_EQ(ReadFileOr(dir / "ca.pem"), "");
  EXPECT_EQ(FileMode(dir / "ca.pem"), mode_t{0600});
}

// Errors read "open <path>: <reason>"; the first case must also classify as not-exist.
TEST(CreateEmptyFile, ReportsTheOpenError) {
  TempDir dir;
  auto missing = cmd::createEmptyFile(dir / "no-such-dir/cert.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "open " + (dir / "no-such-dir/cert.pem") + ": no such file or directory");
  EXPECT_TRUE(missing.error().isNotExist());

  // A directory standing where the file should go makes the read-write open fail with "is a
  // directory".
  MakeDirs(dir / "cert.pem");
  auto is_dir = cmd::createEmptyFile(dir / "cert.pem");
  ASSERT_FALSE(is_dir);
  EXPECT_EQ(is_dir.error().message(), "open " + (dir / "cert.pem") + ": is a directory");
}

// Commas, "#", "=", "*" and leading blanks pass through unchanged. Only backslash, slash and plus
// gain a backslash, and empty values still produce their "/C=" style attributes. For example, a\/b
// becomes a\\\/b.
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
    // The seven values are passed in parameter order: C, ST, L, O, OU, CN, emailAddress.
    const auto& v = c.values;
    EXPECT_EQ(cmd::buildSubject(v[0], v[1], v[2], v[3], v[4], v[5], v[6]), c.want);
  }
}

}  // namespace
