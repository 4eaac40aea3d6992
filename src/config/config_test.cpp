/*
 * Tests the configuration paths, first-run setup and reading against temporary directories,
 * scripted standard input, captured standard output and overridden environment variables.
 * templateWith rebuilds the text that setup writes, so the same string serves as the expected file
 * content and as input to ReadConfigValues. The InitConfig permission case runs as an unprivileged
 * user, because a privileged process would not be stopped by the read-only directory.
 */
#include "config/config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/catalogue_fixtures.h"

using namespace testing_support;

namespace {

// Returns the first-run template with the five values filled in. It is kept identical, character
// for character, to the text ensureConfigFile formats.
std::string templateWith(const std::string& c, const std::string& st, const std::string& l,
                         const std::string& o, const std::string& ou) {
  return "\n[ req ]\n"
         "default_bits        = 2048\n"
         "default_keyfile     = openssl-default.key\n"
         "distinguished_name  = req_distinguished_name\n"
         "prompt              = no\n"
         "\n"
         "[ req_distinguished_name ]\n"
         "C  = " +
         c + "\nST = " + st + "\nL  = " + l + "\nO  = " + o + "\nOU = " + ou + "\n";
}

TEST(InitPaths, DerivesThePathsFromTheHomeDirectory) {
  {
    ScopedEnv home("HOME", "/home/ada/");
    auto p = config::InitPaths();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->config_dir, "/home/ada/.config/openssl");
    EXPECT_EQ(p->config_file, "/home/ada/.config/openssl/openssl.conf");
    EXPECT_EQ(p->cn_file, "/home/ada/.config/openssl/cn.txt");
  }
  // HOME unset and HOME empty must both fail with the same message.
  for (std::optional<std::string> value : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    SCOPED_TRACE(value ? "HOME empty" : "HOME unset");
    ScopedEnv home("HOME", value);
    auto p = config::InitPaths();
    ASSERT_FALSE(p.has_value());
    EXPECT_EQ(p.error().message(), "failed to get user home directory: $HOME is not defined");
    // The home error is wrapped as the cause, not only flattened into the text.
    ASSERT_NE(p.error().cause(), nullptr);
  }
}

TEST(EnsureConfigFile, AsksForTheFiveValuesAndWritesTheTemplate) {
  TempDir dir;
  const std::string path = dir / "openssl.conf";
  // Blanks around answers are trimmed; empty and blank answers are asked again; a last
  // answer without line feed still counts.
  ScriptedInput input("\n \t\n  US  \nCalifornia\nSan Francisco\nAcme {} Corp\r\nIT");
  StdoutCapture out;
  auto s = config::ensureConfigFile(input.in(), path);
  std::string printed = out.Finish();
  ASSERT_TRUE(s.has_value()) << s.error().message();

  EXPECT_EQ(printed,
            "Configuration file not found. Please provide the following details:\n"
            "? Enter Country Code (C): "
            "  This field is required.\n? Enter Country Code (C): "
            "  This field is required.\n? Enter Country Code (C): "
            "? Enter State/Province (ST): ? Enter Locality/City (L): "
            "? Enter Organization (O): ? Enter Organizational Unit (OU): ");
  const std::string expected = templateWith("US", "California", "San Francisco", "Acme {} Corp", "IT");
  EXPECT_EQ(ReadFileOr(path), expected);
  // The fixed template text is 206 characters, plus the five value lengths: US 2, California 10,
  // San Francisco 13, Acme {} Corp 12, IT 2.
  EXPECT_EQ(expected.size(), 206u + 2 + 10 + 13 + 12 + 2);
  // The mode is 0666 after the process umask, as Masked applies it.
  EXPECT_EQ(FileMode(path), Masked(0666));
}

TEST(EnsureConfigFile, EndOfInputDuringTheQuestionsWritesNothing) {
  TempDir dir;
  const std::string path = dir / "openssl.conf";
  // "US" answers C. The empty line re-asks ST, "CA" answers it, and the input ends at L, so
  // nothing is written.
  ScriptedInput input("US\n\nCA\n");
  StdoutCapture out;
  auto s = config::ensureConfigFile(input.in(), path);
  std::string printed = out.Finish();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "standard input ended before a value was entered");
  EXPECT_FALSE(PathExists(path));
  EXPECT_TRUE(printed.ends_with("? Enter Locality/City (L): ")) << printed;
}

TEST(EnsureConfigFile, AnExistingFileIsLeftAloneWithoutAQuestion) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string content;
  };
  // An empty file counts as present too; only a missing file leads to questions.
  for (const Case& c : {Case{"empty file", ""}, Case{"edited file", "C = XX\n# mine\n"}}) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "openssl.conf";
    WriteFile(path, c.content, 0600);
    ScriptedInput input("first line\n");
    StdoutCapture out;
    EXPECT_TRUE(config::ensureConfigFile(input.in(), path).has_value());
    EXPECT_EQ(out.Finish(), "");
    EXPECT_EQ(ReadFileOr(path), c.content);
    EXPECT_EQ(FileMode(path), 0600u);
    // The first scripted line is still unread, which shows that no question was asked.
    EXPECT_EQ(input.in().ReadLine().value_or(""), "first line\n");  // nothing was read
  }
}

TEST(EnsureConfigFile, ReportsAFileThatCannotBeCreated) {
  TempDir dir;
  // The parent directory is missing, so the temporary file cannot be opened. The message names
  // that temporary path, and isNotExist survives the wrapping.
  const std::string path = dir / "missing-dir/openssl.conf";
  ScriptedInput input("US\nCA\nSF\nAcme\nIT\n");
  StdoutCapture out;
  auto s = config::ensureConfigFile(input.in(), path);
  out.Finish();
  ASSERT_FALSE(s.has_value());
  const std::string want =
      "failed to create config file '" + path + "': open " + dir / "missing-dir/.openssl.conf.tmp-";
  EXPECT_TRUE(s.error().message().starts_with(want)) << s.error().message();
  EXPECT_TRUE(s.error().message().ends_with(": no such file or directory")) << s.error().message();
  EXPECT_TRUE(s.error().isNotExist());
}

TEST(EnsureDirectory, CreatesOnlyWhatIsMissing) {
  TempDir dir;
  const std::string nested = dir / "a/b/c";
  ASSERT_TRUE(config::ensureDirectory(nested).has_value());
  EXPECT_EQ(FileMode(nested), Masked(0755));
  EXPECT_EQ(FileMode(dir / "a"), Masked(0755));

  // A file in the way, or a path below one, is not this step's failure.
  WriteFile(dir / "file", "keep");
  EXPECT_TRUE(config::ensureDirectory(dir / "file").has_value());
  EXPECT_TRUE(config::ensureDirectory(dir / "file/below").has_value());
  EXPECT_EQ(ReadFileOr(dir / "file"), "keep");
}

// First, a missing HOME must show both wrappings in order. Then, below a read-only home, creating
// .config must fail with the directory step's wrapping and the mkdir cause.
TEST(InitConfig, WrapsTheFailureOfEachStep) {
  {
    ScopedEnv home("HOME", std::nullopt);
    auto s = config::InitConfig();
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(),
              "failed to get config paths: failed to get user home directory: $HOME is not defined");
  }
  TempDir dir;
  const std::string home = dir / "home";
  MakeDirs(home);
  GiveToUnprivileged(dir.path());
  ::chmod(home.c_str(), 0555);  // the directory cannot be created below it
  std::string message = RunUnprivileged([&] {
    ScopedEnv env("HOME", home);
    auto s = config::InitConfig();
    return s ? std::string("no error") : s.error().message();
  });
  const std::string cfg = home + "/.config";
  EXPECT_EQ(message, "failed to ensure config directory: failed to create directory '" + cfg +
                         "/openssl': mkdir " + cfg + ": permission denied");
}

// Lower-case keys are ignored, values keep '=' and '#', the last line wins even when empty,
// carriage returns are trimmed, and sections do not limit which lines are read.
TEST(ReadConfigValues, ReadsTheFiveKeysFromAnyLine) {
  struct Case {
    const char* name;
    std::string content;
    config::ConfigValues want;
  };
  const Case cases[] = {
      {"first-run template",
       templateWith("US", "California", "San Francisco", "Acme Corp", "IT"),
       {"US", "California", "San Francisco", "Acme Corp", "IT"}},
      {"no blanks around =",
       "C=DE\nST=Bayern\nL=Munich\nO=Org\nOU=Unit",
       {"DE", "Bayern", "Munich", "Org", "Unit"}},
      {"lower-case key ignored", "c = xx\nC = FR\nou = no\n", {"FR", "", "", "", ""}},
      {"value holds = and #", "O = a=b # not a comment\n", {"", "", "", "a=b # not a comment", ""}},
      {"later line wins", "O = First\nO = Second\n", {"", "", "", "Second", ""}},
      {"empty value overwrites", "C = US\nC =\n", {"", "", "", "", ""}},
      {"carriage returns", "C = US\r\nST = Ohio\r\n", {"US", "Ohio", "", "", ""}},
      {"sections and unknown keys",
       "[ other ]\nL = Paris\nprompt = no\nno equals sign\n",
       {"", "", "Paris", "", ""}},
      {"empty file", "", {}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / "openssl.conf", c.content);
    auto r = config::ReadConfigValues(dir / "openssl.conf");
    EXPECT_FALSE(r.error.has_value());
    EXPECT_EQ(r.values.country, c.want.country);
    EXPECT_EQ(r.values.state, c.want.state);
    EXPECT_EQ(r.values.locality, c.want.locality);
    EXPECT_EQ(r.values.org, c.want.org);
    EXPECT_EQ(r.values.org_unit, c.want.org_unit);
  }
}

// A missing file and a directory both set the error and leave every field empty. For a missing
// file the error reads "open <path>: no such file or directory".
TEST(ReadConfigValues, AnUnreadableFileGivesEmptyFieldsAndTheError) {
  TempDir dir;
  MakeDirs(dir / "is-a-dir");
  for (const std::string& path : {dir / "missing.conf", dir / "is-a-dir"}) {
    SCOPED_TRACE(path);
    auto r = config::ReadConfigValues(path);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_TRUE(r.values.country.empty() && r.values.state.empty() && r.values.locality.empty() &&
                r.values.org.empty() && r.values.org_unit.empty());
  }
  EXPECT_EQ(config::ReadConfigValues(dir / "missing.conf").error->message(),
            "open " + dir / "missing.conf" + ": no such file or directory");
}

}  // namespace
