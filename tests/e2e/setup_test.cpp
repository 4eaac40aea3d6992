// First-run setup through the binary: the configuration directory, the five questions and the
// configuration file, and the common-names intake that ends it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "support/catalogue_fixtures.h"
#include "support/harness.h"

using namespace testing_support;

namespace {

// The five prompts as printed when every answer is accepted on the first try. Each prompt ends in
// ": " with no newline, and the typed answers never reach the captured output, so all five run on
// one line. A run that stops early is matched with a prefix of this text.
constexpr std::string_view kQuestions =
    "Configuration file not found. Please provide the following details:\n"
    "? Enter Country Code (C): ? Enter State/Province (ST): ? Enter Locality/City (L): "
    "? Enter Organization (O): ? Enter Organizational Unit (OU): ";

// Builds the exact configuration file the binary must write, starting with an empty line. The
// values go in as given, so a test that types padded answers proves the binary trimmed them; for
// example, "  US " must come out as "C  = US".
std::string conf(const std::string& c, const std::string& st, const std::string& l, const std::string& o,
                 const std::string& ou) {
  return "\n[ req ]\ndefault_bits        = 2048\ndefault_keyfile     = openssl-default.key\n"
         "distinguished_name  = req_distinguished_name\nprompt              = no\n\n"
         "[ req_distinguished_name ]\n"
         "C  = " +
         c + "\nST = " + st + "\nL  = " + l + "\nO  = " + o + "\nOU = " + ou + "\n";
}

// A fresh temporary home for one test. Building it creates nothing under it, so each test makes
// the files it needs or lets the binary make them. tmp is declared first because the other members
// are initialised from it.
struct Home {
  TempDir tmp;
  std::string dir = tmp / ".config/openssl";
  std::string conf_file = dir + "/openssl.conf";
  std::string cn = dir + "/cn.txt";
  // The closing message of the intake embeds the absolute cn.txt path, which differs in every
  // test, so it is built per Home.
  std::string noChanges() const { return "No changes made to '" + cn + "'.\n"; }
  std::string added() const { return "Successfully added new content to '" + cn + "'.\n"; }
};

// What "domain list" prints with no names; most runs end with it, whatever the setup did before.
constexpr std::string_view kEmptyList =
    "No common names found.\nAdd names using: keyferry domain add <domain>\n";
constexpr std::string_view kAskMissing = "No common names found. Would you like to add some? [Y/n]: ";
constexpr std::string_view kEnterNames =
    "Enter common names (one per line). Type 'END' on a new line to finish:\n";

// Input trace: the empty line and the all-blank line are each rejected as required, which gives
// two error lines. "  US " and "\tAcme Corp\t" are accepted trimmed, and the final "n" declines
// the intake. Both directory levels are created, .config included.
TEST(FirstRunSetup, AsksTheFiveValuesAndWritesTheConfigurationFile) {
  Home h;
  auto r = RunKeyferry(h.tmp.path(), {"domain", "list"},
                       "\n   \n  US \nCalifornia\nSan Francisco\n\tAcme Corp\t\nIT\nn\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Configuration file not found. Please provide the following details:\n"
            "? Enter Country Code (C): "
            "  This field is required.\n? Enter Country Code (C): "
            "  This field is required.\n? Enter Country Code (C): "
            "? Enter State/Province (ST): ? Enter Locality/City (L): "
            "? Enter Organization (O): ? Enter Organizational Unit (OU): " +
                std::string(kAskMissing) + h.noChanges() + std::string(kEmptyList));
  EXPECT_EQ(ReadFileOr(h.conf_file), conf("US", "California", "San Francisco", "Acme Corp", "IT"));
  EXPECT_EQ(FileMode(h.dir), Masked(0755));
  EXPECT_EQ(FileMode(h.tmp / ".config"), Masked(0755));
  EXPECT_EQ(FileMode(h.conf_file), Masked(0666));
  // Declining writes no cn.txt at all, and that missing file is what makes the next run ask again.
  EXPECT_FALSE(PathExists(h.cn));

  // The declined intake asks again on the next run; the configuration file is not asked for.
  r = RunKeyferry(h.tmp.path(), {"domain", "list"}, "no\n");
  EXPECT_EQ(r.out, std::string(kAskMissing) + h.noChanges() + std::string(kEmptyList));
}

// Existing files, even empty ones, end the setup. An empty configuration is neither questioned nor
// rewritten, and an empty cn.txt means no intake prompt, so the typed "US\nCA\n" is never read.
TEST(FirstRunSetup, AnExistingConfigurationFileIsLeftUntouched) {
  Home h;
  WriteFile(h.conf_file, "");
  WriteFile(h.cn, "");
  auto r = RunKeyferry(h.tmp.path(), {"domain", "list"}, "US\nCA\n");
  EXPECT_EQ(r.out, kEmptyList);
  EXPECT_EQ(ReadFileOr(h.conf_file), "");
}

// Input runs out at the third prompt, so the printed text stops just before the Organization
// prompt. The directory is already made, but no configuration file is written, and the run still
// prints the empty list.
TEST(FirstRunSetup, EndOfInputDuringTheQuestionsWritesNothing) {
  Home h;
  auto r = RunKeyferry(h.tmp.path(), {"domain", "list"}, "US\nCalifornia\n");
  EXPECT_EQ(r.out,
            std::string(kQuestions.substr(0, kQuestions.find("? Enter Org"))) + std::string(kEmptyList));
  EXPECT_TRUE(PathExists(h.dir));
  EXPECT_FALSE(PathExists(h.conf_file));
  EXPECT_FALSE(PathExists(h.cn)) << "setup stops before the intake";

  // The second run finds no configuration and asks all five questions again; its sixth line
  // declines the intake.
  r = RunKeyferry(h.tmp.path(), {"domain", "list"}, "DE\nBY\nMunich\nOrg\nOU\nn\n");
  EXPECT_EQ(r.out,
            std::string(kQuestions) + std::string(kAskMissing) + h.noChanges() + std::string(kEmptyList));
  EXPECT_EQ(ReadFileOr(h.conf_file), conf("DE", "BY", "Munich", "Org", "OU"));
}

// A 64k tmpfs is mounted on the configuration directory and filled, so the write must fail. The
// error names a ".openssl.conf.tmp-" file in the same directory, and afterwards openssl.conf must
// not exist. Status stays 0 and stderr holds exactly one line.
TEST(FirstRunSetup, AFullDiskLeavesNoConfigurationFileAndTheQuestionsComeAgain) {
  Home h;
  MakeDirs(h.dir);
  TmpfsMount fs(h.dir, "64k");
  // Mounting needs privileges; the reason it failed is shown in the skip message.
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs on " << h.dir << ": " << fs.error();
  FillUp(h.dir);
  auto r = RunKeyferry(h.tmp.path(), {"domain", "list"}, "US\nCA\nSF\nAcme\nIT\n");
  EXPECT_EQ(r.out, std::string(kQuestions) + std::string(kEmptyList));
  const std::string head = "Error writing config file: failed to write to config file '" + h.conf_file +
                           "': write " + h.dir + "/.openssl.conf.tmp-";
  EXPECT_TRUE(r.err.starts_with(head)) << r.err;
  EXPECT_TRUE(r.err.ends_with(": no space left on device\n")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(PathExists(h.conf_file));
  EXPECT_FALSE(PathExists(h.cn)) << "setup stops before the intake";

  // Frees the space. ASSERT stops the test here if the unlink fails, so the rerun is never judged
  // on a still-full disk.
  ASSERT_EQ(::unlink((h.dir + "/filler").c_str()), 0);
  r = RunKeyferry(h.tmp.path(), {"domain", "list"}, "DE\nBY\nMunich\nOrg\nOU\nn\n");
  EXPECT_EQ(r.out,
            std::string(kQuestions) + std::string(kAskMissing) + h.noChanges() + std::string(kEmptyList));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadFileOr(h.conf_file), conf("DE", "BY", "Munich", "Org", "OU"));
}

// The names typed cannot be written: said so, and cn.txt stays missing, so the intake is offered
// again instead of leaving an empty list behind that is never asked for again.
TEST(Intake, AFullDiskLeavesTheMissingListMissingAndSaysSo) {
  Home h;
  MakeDirs(h.dir);
  TmpfsMount fs(h.dir, "64k");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs on " << h.dir << ": " << fs.error();
  // cn.txt is removed after seeding so that the run reaches the intake.
  SeedConfig(h.tmp.path());
  ::unlink(h.cn.c_str());
  FillUp(h.dir);
  const std::string typed = "y\nshop.example.com\napi.example.com\nEND\n";
  auto r = RunKeyferry(h.tmp.path(), {"domain", "list"}, typed);
  EXPECT_EQ(r.out, std::string(kAskMissing) + std::string(kEnterNames) + std::string(kEmptyList));
  const std::string head =
      "Error saving common names: failed to write to file '" + h.cn + "': write " + h.dir + "/.cn.txt.tmp-";
  EXPECT_TRUE(r.err.starts_with(head)) << r.err;
  EXPECT_TRUE(r.err.ends_with(": no space left on device\n")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  EXPECT_EQ(r.status, 0);
  // Only the filler and the configuration remain, so neither a cn.txt nor a leftover
  // ".cn.txt.tmp-" file is left by the failed write.
  EXPECT_EQ(DirNames(h.dir), (std::vector<std::string>{"filler", "openssl.conf"}));

  ASSERT_EQ(::unlink((h.dir + "/filler").c_str()), 0);
  r = RunKeyferry(h.tmp.path(), {"domain", "list"}, typed);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, std::string(kAskMissing) + std::string(kEnterNames) + h.added() +
                       "Common Names (2):\n  1. shop.example.com\n  2. api.example.com\n");
  EXPECT_EQ(ReadFileOr(h.cn), "shop.example.com\napi.example.com\n");
}

// "domain search zzz" ends with a fixed no-match line, so the output checks only the intake. "
// a\tb  " is trimmed to "a\tb" and then rejected for its tab. Each rejected line is shown escaped,
// and the names around it are still saved.
TEST(Intake, SkipsALineItCouldNotReadBackAndCarriesOn) {
  Home h;
  SeedConfig(h.tmp.path());
  ::unlink(h.cn.c_str());
  // A terminal in line mode hands an End key over as "\e[4~".
  auto r = RunKeyferry(h.tmp.path(), {"domain", "search", "zzz"},
                       "y\nshop.example.com\n\x1b[4~\n  a\tb  \napi.example.com\nEND\n");
  EXPECT_EQ(r.out, std::string(kAskMissing) + std::string(kEnterNames) +
                       "Warning: Skipping line: common name \"\\x1b[4~\" holds a control character\n"
                       "Warning: Skipping line: common name \"a\\tb\" holds a control character\n" +
                       h.added() + "No common names matching 'zzz' found.\n");
  EXPECT_EQ(ReadFileOr(h.cn), "shop.example.com\napi.example.com\n");
}

// Trace of the cases: an empty answer counts as yes, blank lines between names are skipped, and
// END is matched after trimming and in any case. Lines after END are never read, a last line
// without a newline is dropped, and end of input without END saves what was read. The file must
// get mode 0644 in every case.
TEST(Intake, CollectsNamesUntilEnd) {
  struct Case {
    const char* name;
    std::string typed;
    std::string cn;  // the file afterwards
  };
  const Case cases[] = {
      {"Enter takes the default", "\nshop.example.com\n\napi.example.com\nEnd\n",
       "shop.example.com\napi.example.com\n"},
      {"Y, padded names, END in mixed case", "Y\n  a.example.com \t\n  eNd  \nnot.read\n", "a.example.com\n"},
      {"duplicates are kept", "y\nx.example.com\nx.example.com\nEND\n", "x.example.com\nx.example.com\n"},
      {"input ends mid-line", "y\none.example.com\ntwo.example.com\nthree.example.com",
       "one.example.com\ntwo.example.com\n"},
      {"input ends without END", "y\none.example.com\n", "one.example.com\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Home h;
    SeedConfig(h.tmp.path());
    ::unlink(h.cn.c_str());
    auto r = RunKeyferry(h.tmp.path(), {"domain", "search", "zzz"}, c.typed);
    EXPECT_EQ(r.out, std::string(kAskMissing) + std::string(kEnterNames) + h.added() +
                         "No common names matching 'zzz' found.\n");
    EXPECT_EQ(ReadFileOr(h.cn), c.cn);
    EXPECT_EQ(FileMode(h.cn), Masked(0644));
  }
}

// Only "y" and "Y" accept; an empty answer also does, as the other intake tests show. Every other
// word declines, even "yes". The names typed afterwards are never read, and cn.txt stays absent.
TEST(Intake, OnlyTheAnswerYMeansYes) {
  for (const char* answer : {"n\n", "no\n", "N\n", "yes\n", "Yes\n", "sure\n", "y y\n"}) {
    SCOPED_TRACE(answer);
    Home h;
    SeedConfig(h.tmp.path());
    ::unlink(h.cn.c_str());
    auto r = RunKeyferry(h.tmp.path(), {"domain", "list"}, std::string(answer) + "shop.example.com\nEND\n");
    EXPECT_EQ(r.out, std::string(kAskMissing) + h.noChanges() + std::string(kEmptyList));
    EXPECT_FALSE(PathExists(h.cn));
  }
}

// Zero names still writes an empty cn.txt. The third case passes no input at all, and end of input
// at the question is taken as yes, so the names prompt still appears. "\n\n \nend\n" is a yes
// followed by skipped blanks and then END.
TEST(Intake, NothingTypedLeavesAnEmptyFileAndDoesNotAskAgain) {
  struct Case {
    const char* name;
    std::optional<std::string> typed;
  };
  for (const Case& c : {Case{"END at once", "y\n  END\n"}, Case{"blank lines, then END", "\n\n \nend\n"},
                        Case{"input ended", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    Home h;
    SeedConfig(h.tmp.path());
    ::unlink(h.cn.c_str());
    auto r = RunKeyferry(h.tmp.path(), {"domain", "list"}, c.typed);
    EXPECT_EQ(r.out,
              std::string(kAskMissing) + std::string(kEnterNames) +
                  "No common names added. You can add them later using: keyferry domain add <domain>\n" +
                  std::string(kEmptyList));
    EXPECT_EQ(ReadFileOr(h.cn), "");
    EXPECT_EQ(FileMode(h.cn), Masked(0644));

    // The empty file now exists, so this run shows the empty list without asking, and the name
    // typed is ignored.
    r = RunKeyferry(h.tmp.path(), {"domain", "list"}, "y\nlate.example.com\nEND\n");
    EXPECT_EQ(r.out, kEmptyList);
  }
}

// The setup answers and the intake share one input. The sixth line, which is empty, is the yes to
// the intake.
TEST(Intake, FollowsTheFiveQuestionsOnAFirstRun) {
  Home h;
  auto r = RunKeyferry(h.tmp.path(), {"domain", "list"}, "US\nCA\nSF\nAcme\nIT\n\nshop.example.com\nEND\n");
  EXPECT_EQ(r.out, std::string(kQuestions) + std::string(kAskMissing) + std::string(kEnterNames) + h.added() +
                       "Common Names (1):\n  1. shop.example.com\n");
  EXPECT_EQ(ReadFileOr(h.cn), "shop.example.com\n");
}

}  // namespace
