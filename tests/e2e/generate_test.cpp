// `keyferry new` through the binary with a temporary HOME and the real openssl: what it prints,
// the files it leaves, and the CSR openssl made from its arguments.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/os.h"
#include "platform/process.h"
#include "support/catalogue_fixtures.h"
#include "support/expected_help.h"
#include "support/harness.h"
#include "support/pty.h"

using namespace testing_support;

namespace {

const std::string kDone = "Generating CSR and private key... Done!\nCreating placeholder files... Done!\n";

struct Dn {
  std::string c = "US", st = "CA", l = "SF", o = "Acme", ou = "IT";
};

std::string summary(const std::string& cn, const std::string& email, int bits, const Dn& dn = {}) {
  return fmt::format(
      "\nGenerating CSR with the following details:\n"
      "  Common Name (CN): {}\n"
      "  Email: {}\n"
      "  Country: {}\n"
      "  State: {}\n"
      "  Locality: {}\n"
      "  Organization: {}\n"
      "  Organizational Unit: {}\n"
      "  Key Size: {} bits\n"
      "\n",
      cn, email, dn.c, dn.st, dn.l, dn.o, dn.ou, bits);
}

// The result lines for domain directory `d` whose sanitised name is `s`.
std::string result(const std::string& d, const std::string& s) {
  return fmt::format(
      "\n--- CSR generated successfully!\n"
      "  Domain directory: {0}\n"
      "  CSR file: {0}/{1}.csr\n"
      "  Key file: {0}/key.pem\n"
      "  Certificate file (empty): {0}/cert.pem\n"
      "  CA file (empty): {0}/ca.pem\n",
      d, s);
}

std::string hint(const std::string& csr) {
  return "\nTo view the CSR details, run:\n  openssl req -text -noout -verify -in " + csr + "\n";
}

std::string question(const std::string& key) {
  return "Warning: Key file " + key + " already exists. Continue? (y/N): ";
}

std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : platform::ReadDir(dir).value_or(std::vector<platform::DirEntry>{}))
    names.push_back(e.name);
  std::sort(names.begin(), names.end());
  return names;
}

RunResult openssl(std::vector<std::string> args) {
  RunOptions o;
  o.program = platform::LookPath("openssl").value_or("/usr/bin/openssl");
  o.args = std::move(args);
  return testing_support::Run(o);
}

std::string subjectOf(const std::string& csr) {
  return openssl({"req", "-noout", "-subject", "-in", csr}).out;
}

// The key and the CSR belong together and the CSR carries a key of `bits` bits.
void expectKeyPair(const std::string& key, const std::string& csr, int bits) {
  EXPECT_EQ(FileMode(key), mode_t{0600});
  std::string pub_from_key = openssl({"pkey", "-in", key, "-pubout"}).out;
  ASSERT_NE(pub_from_key, "");
  EXPECT_EQ(openssl({"req", "-in", csr, "-noout", "-pubkey"}).out, pub_from_key);
  EXPECT_NE(openssl({"req", "-in", csr, "-noout", "-text"})
                .out.find("Public-Key: (" + std::to_string(bits) + " bit)"),
            std::string::npos);
}

class Generate : public ::testing::Test {
 protected:
  TempDir home_;
  std::string dir_ = home_ / ".config/openssl";
  std::string conf_ = dir_ + "/openssl.conf";
  std::string cn_ = dir_ + "/cn.txt";

  void SetUp() override { SeedConfig(home_.path()); }

  RunResult run(std::vector<std::string> args, std::optional<std::string> typed = std::nullopt,
                std::map<std::string, std::string> env = {}, std::string cwd = "") {
    RunOptions o;
    o.args = std::move(args);
    o.env = std::move(env);
    o.env["HOME"] = home_.path();
    o.stdin_data = std::move(typed);
    o.cwd = std::move(cwd);
    auto r = testing_support::Run(o);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    return r;
  }
};

TEST_F(Generate, NonInteractiveRunWritesKeyCsrAndEmptyPlaceholders) {
  const std::string d = dir_ + "/shop.example.com";
  auto r = run({"generate", "--no-interactive", "--cn", "shop.example.com", "-e", "admin@example.com"});
  EXPECT_EQ(r.out,
            summary("shop.example.com", "admin@example.com", 2048) + kDone + result(d, "shop.example.com"));

  EXPECT_EQ(entries(d), (std::vector<std::string>{"ca.pem", "cert.pem", "key.pem", "shop.example.com.csr"}));
  EXPECT_EQ(FileMode(d), Masked(0755));
  EXPECT_EQ(ReadFileOr(d + "/cert.pem"), "");
  EXPECT_EQ(ReadFileOr(d + "/ca.pem"), "");
  EXPECT_EQ(FileMode(d + "/cert.pem"), Masked(0666));
  expectKeyPair(d + "/key.pem", d + "/shop.example.com.csr", 2048);
  EXPECT_EQ(subjectOf(d + "/shop.example.com.csr"),
            "subject=C = US, ST = CA, L = SF, O = Acme, OU = IT, CN = shop.example.com, "
            "emailAddress = admin@example.com\n");
  EXPECT_EQ(ReadFileOr(cn_), "shop.example.com\n");
}

TEST_F(Generate, ExistingKeyIsReplacedOnlyAfterY) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;  // flags besides --cn, --email and --key-size
    std::optional<std::string> typed;
    bool asked;
    bool replaced;
  };
  const Case cases[] = {
      {"y", {}, "y\n", true, true},
      {"Y with more words", {}, "Y and more words\n", true, true},
      {"yes", {}, "yes\n", true, false},
      {"n", {}, "n\n", true, false},
      {"empty line", {}, "\n", true, false},
      {"input ended", {}, std::nullopt, true, false},
      {"no-interactive asks nothing", {"--no-interactive"}, "n\n", false, true},
  };
  const std::string d = dir_ + "/shop.example.com";
  const std::string key = d + "/key.pem", csr = d + "/shop.example.com.csr";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(key, "OLD KEY", 0600);  // as openssl leaves a key
    WriteFile(csr, "OLD CSR");
    WriteFile(d + "/cert.pem", "CERT");
    WriteFile(d + "/ca.pem", "CA");
    std::vector<std::string> args = {"new",        "--cn", "shop.example.com", "--email", "admin@example.com",
                                     "--key-size", "1024"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = run(args, c.typed);

    std::string want =
        summary("shop.example.com", "admin@example.com", 1024) + (c.asked ? question(key) : "");
    if (!c.replaced) {
      EXPECT_EQ(r.out, want + "Operation cancelled.\n");
      EXPECT_EQ(ReadFileOr(key), "OLD KEY");
      EXPECT_EQ(ReadFileOr(csr), "OLD CSR");
      EXPECT_EQ(ReadFileOr(d + "/cert.pem"), "CERT");
      EXPECT_EQ(ReadFileOr(d + "/ca.pem"), "CA");
      continue;
    }
    want += kDone + result(d, "shop.example.com");
    if (c.asked) want += hint(csr);  // the hint comes whenever --no-interactive is off
    EXPECT_EQ(r.out, want);
    expectKeyPair(key, csr, 1024);
    EXPECT_EQ(ReadFileOr(d + "/cert.pem"), "");
    EXPECT_EQ(ReadFileOr(d + "/ca.pem"), "");
  }
}

TEST_F(Generate, OnlyKeyPemRaisesTheQuestion) {
  const std::string d = dir_ + "/shop.example.com";
  WriteFile(d + "/shop.example.com.csr", "OLD CSR");
  WriteFile(d + "/shop.example.com.key", "LEGACY KEY");
  auto r = run({"new", "-c", "shop.example.com", "-e", "admin@example.com", "--key-size", "1024"}, "n\n");
  EXPECT_EQ(r.out, summary("shop.example.com", "admin@example.com", 1024) + kDone +
                       result(d, "shop.example.com") + hint(d + "/shop.example.com.csr"));
  EXPECT_EQ(ReadFileOr(d + "/shop.example.com.key"), "LEGACY KEY");
  expectKeyPair(d + "/key.pem", d + "/shop.example.com.csr", 1024);
}

TEST_F(Generate, NoInteractiveNeedsBothFlagsAndCreatesOnlyTheOutputDirectory) {
  const std::vector<std::vector<std::string>> cases = {
      {"--cn", "shop.example.com"}, {"--email", "a@b.cd"}, {}};
  for (const auto& flags : cases) {
    SCOPED_TRACE(testing::PrintToString(flags));
    TempDir out;
    std::vector<std::string> args = {"new", "--no-interactive", "--output", out / "certs/deep"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto r = run(args);
    EXPECT_EQ(r.out, std::string("Error: Both --cn and --email are required in non-interactive mode\n") + kNewHelp);
    EXPECT_TRUE(PathExists(out / "certs/deep"));
    EXPECT_EQ(entries(out / "certs/deep"), std::vector<std::string>{});
    EXPECT_EQ(entries(dir_), (std::vector<std::string>{"cn.txt", "openssl.conf"}));
    EXPECT_EQ(ReadFileOr(cn_), "");
  }
}

TEST_F(Generate, InvalidEmailFlagStopsBeforeAnythingIsWritten) {
  for (const std::string email :
       {"admin@example", "admin@example.c", "admin@example.com\n", " admin@example.com"}) {
    for (bool no_interactive : {true, false}) {
      SCOPED_TRACE(testing::PrintToString(email) + (no_interactive ? " --no-interactive" : ""));
      std::vector<std::string> args = {"new", "--cn", "shop.example.com", "--email", email};
      if (no_interactive) args.push_back("--no-interactive");
      EXPECT_EQ(run(args).out, "Error: invalid email address format\n");
      EXPECT_EQ(entries(dir_), (std::vector<std::string>{"cn.txt", "openssl.conf"}));
      EXPECT_EQ(ReadFileOr(cn_), "");
    }
  }
}

TEST_F(Generate, NewCommonNameIsAddedUnlessExactlyListed) {
  WriteFile(cn_, "shop.example.com\n");
  const struct {
    std::string cn;
    std::string cn_txt_after;
  } cases[] = {
      {"shop.example.com", "shop.example.com\n"},
      {"Shop.example.com", "shop.example.com\nShop.example.com\n"},
      {" shop.example.com ", "shop.example.com\nShop.example.com\n shop.example.com \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cn);
    auto r = run({"new", "--no-interactive", "--cn", c.cn, "--email", "a@b.cd", "--key-size", "1024"});
    EXPECT_NE(r.out.find(kDone), std::string::npos) << r.out;
    EXPECT_EQ(ReadFileOr(cn_), c.cn_txt_after);
  }
}

TEST_F(Generate, UnsavableCommonNameIsAWarningOnly) {
  ASSERT_EQ(::unlink(cn_.c_str()), 0);
  MakeDirs(cn_);  // a directory where the list should be: loading and appending both fail
  const std::string d = dir_ + "/shop.example.com";
  auto r =
      run({"new", "--no-interactive", "--cn", "shop.example.com", "--email", "a@b.cd", "--key-size", "1024"});
  EXPECT_EQ(r.out, "Warning: Failed to save CN to list: open " + cn_ + ": is a directory\n" +
                       summary("shop.example.com", "a@b.cd", 1024) + kDone + result(d, "shop.example.com"));
}

TEST_F(Generate, OutputDirectoryHoldsTheDomainDirectoryWhileConfigAndListStay) {
  // An extension only this configuration file asks for shows that openssl read it.
  std::string conf = ReadFileOr(conf_);
  conf.insert(conf.find("distinguished_name"), "req_extensions      = marker_ext\n");
  WriteFile(conf_, conf + "\n[ marker_ext ]\nsubjectAltName = DNS:marker.example\n");

  TempDir out;
  const std::string d = out / "certs/shop.example.com";
  auto r = run({"new", "--no-interactive", "-c", "shop.example.com", "-e", "a@b.cd", "-d", out / "certs",
                "--key-size", "1024"});
  EXPECT_EQ(r.out, summary("shop.example.com", "a@b.cd", 1024) + kDone + result(d, "shop.example.com"));
  EXPECT_EQ(entries(d), (std::vector<std::string>{"ca.pem", "cert.pem", "key.pem", "shop.example.com.csr"}));
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"cn.txt", "openssl.conf"}));
  EXPECT_EQ(ReadFileOr(cn_), "shop.example.com\n");
  EXPECT_NE(
      openssl({"req", "-in", d + "/shop.example.com.csr", "-noout", "-text"}).out.find("DNS:marker.example"),
      std::string::npos);
}

TEST_F(Generate, RelativeOutputDirectoryIsPrintedAsGiven) {
  TempDir cwd;
  auto r = run({"new", "--no-interactive", "-c", "shop.example.com", "-e", "a@b.cd", "-d", "./out/",
                "--key-size", "1024"},
               std::nullopt, {}, cwd.path());
  EXPECT_EQ(r.out, summary("shop.example.com", "a@b.cd", 1024) + kDone +
                       result("out/shop.example.com", "shop.example.com"));
  EXPECT_TRUE(PathExists(cwd / "out/shop.example.com/key.pem"));
}

TEST_F(Generate, SanitisedDirectoryButUnchangedSubject) {
  const std::string cn = "*.my shop.example.com";
  const std::string d = dir_ + "/_.my_shop.example.com";
  auto r = run({"new", "--no-interactive", "--cn", cn, "--email", "a@b.cd", "--key-size", "1024"});
  EXPECT_EQ(r.out, summary(cn, "a@b.cd", 1024) + kDone + result(d, "_.my_shop.example.com"));
  EXPECT_EQ(subjectOf(d + "/_.my_shop.example.com.csr"),
            "subject=C = US, ST = CA, L = SF, O = Acme, OU = IT, CN = *.my shop.example.com, emailAddress = "
            "a@b.cd\n");
  EXPECT_EQ(ReadFileOr(cn_), cn + "\n");
}

TEST_F(Generate, FlagsWinAndSlashesStayInsideTheirValue) {
  const std::string d = dir_ + "/shop.example.com";
  auto r = run({"new", "--no-interactive", "--cn", "shop.example.com", "--email", "a@b.cd", "--key-size",
                "1024", "--country", "DE", "--org", "R/D\\Labs", "--ou", "Ops/OU=Night"});
  EXPECT_EQ(r.out,
            summary("shop.example.com", "a@b.cd", 1024, {.c = "DE", .o = "R/D\\Labs", .ou = "Ops/OU=Night"}) +
                kDone + result(d, "shop.example.com"));
  // openssl's one-line form shows a backslash in a value doubled.
  EXPECT_EQ(subjectOf(d + "/shop.example.com.csr"),
            "subject=C = DE, ST = CA, L = SF, O = R/D\\\\Labs, OU = Ops/OU=Night, CN = shop.example.com, "
            "emailAddress = a@b.cd\n");
}

TEST_F(Generate, DefaultsMissingFromTheConfigurationStayEmpty) {
  WriteFile(conf_,
            "[ req ]\ndistinguished_name  = req_distinguished_name\nprompt              = no\n\n"
            "[ req_distinguished_name ]\n");
  const std::string d = dir_ + "/shop.example.com";
  auto r =
      run({"new", "--no-interactive", "--cn", "shop.example.com", "--email", "a@b.cd", "--key-size", "1024"});
  EXPECT_EQ(r.out, summary("shop.example.com", "a@b.cd", 1024, {"", "", "", "", ""}) + kDone +
                       result(d, "shop.example.com"));
  EXPECT_EQ(subjectOf(d + "/shop.example.com.csr"), "subject=CN = shop.example.com, emailAddress = a@b.cd\n");
}

TEST_F(Generate, OpensslFailureShowsItsOutputAndLeavesThePlaceholders) {
  const std::string d = dir_ + "/shop.example.com";
  WriteFile(d + "/cert.pem", "CERT");
  auto r =
      run({"new", "--no-interactive", "--cn", "shop.example.com", "--email", "a@b.cd", "--key-size", "7"});

  // The same request made directly shows what openssl says about it.
  TempDir scratch;
  auto direct = openssl({"req", "-new", "-newkey", "rsa:7", "-nodes", "-keyout", scratch / "k", "-out",
                         scratch / "c", "-subj", "/CN=x", "-config", conf_});
  ASSERT_NE(direct.status, 0);
  std::string first_line = (direct.out + direct.err).substr(0, (direct.out + direct.err).find('\n') + 1);
  ASSERT_GT(first_line.size(), 1u);

  const std::string head = summary("shop.example.com", "a@b.cd", 7) +
                           "Generating CSR and private key... Failed!\n"
                           "Error executing OpenSSL: exit status 1\n"
                           "OpenSSL output: " +
                           first_line;
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  EXPECT_EQ(r.out.find("Creating placeholder files"), std::string::npos);
  EXPECT_EQ(r.out.find("---"), std::string::npos);
  EXPECT_EQ(r.out.back(), '\n');
  EXPECT_EQ(ReadFileOr(d + "/cert.pem"), "CERT");
  EXPECT_FALSE(PathExists(d + "/ca.pem"));
}

TEST_F(Generate, OpensslThatCannotBeRunSafely) {
  TempDir empty;
  TempDir cwd;  // holds a program named openssl that must never run
  WriteFile(cwd / "openssl", "#!/bin/sh\necho ran > \"$HOME/fake-openssl-ran\"\n", 0755);
  const struct {
    const char* name;
    std::string path;
    std::string error;
  } cases[] = {
      {"missing from PATH", empty.path(), "cannot run \"openssl\": executable file not found in $PATH"},
      {"only through .", ".:" + empty.path(),
       "cannot run \"openssl\": found only relative to the current directory, which is refused"},
      {"only through an empty entry", empty.path() + ":",
       "cannot run \"openssl\": found only relative to the current directory, which is refused"},
  };
  const std::string d = dir_ + "/shop.example.com";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run({"new", "--no-interactive", "--cn", "shop.example.com", "--email", "a@b.cd"}, std::nullopt,
                 {{"PATH", c.path}}, cwd.path());
    EXPECT_EQ(r.out, summary("shop.example.com", "a@b.cd", 2048) +
                         "Generating CSR and private key... Failed!\n" +
                         "Error executing OpenSSL: " + c.error + "\n");
    EXPECT_FALSE(PathExists(home_ / "fake-openssl-ran"));
    EXPECT_EQ(entries(d), std::vector<std::string>{});
  }
}

TEST_F(Generate, NameThatIsNoDirectoryNameIsRefused) {
  for (const std::string cn : {".", ".."}) {
    SCOPED_TRACE(cn);
    TempDir out;
    MakeDirs(out / "base");
    auto r = run({"new", "--no-interactive", "--cn", cn, "--email", "a@b.cd", "--key-size", "1024"});
    EXPECT_EQ(r.out, summary(cn, "a@b.cd", 1024) + "Error creating domain directory: \"" + cn +
                         "\" is not usable as a directory name\n");
    auto r2 = run({"new", "--no-interactive", "--cn", cn, "--email", "a@b.cd", "-d", out / "base"});
    EXPECT_EQ(r2.out, summary(cn, "a@b.cd", 2048) + "Error creating domain directory: \"" + cn +
                          "\" is not usable as a directory name\n");
    EXPECT_EQ(entries(dir_), (std::vector<std::string>{"cn.txt", "openssl.conf"}));
    EXPECT_EQ(entries(home_ / ".config"), std::vector<std::string>{"openssl"});
    EXPECT_EQ(entries(out / "base"), std::vector<std::string>{});
    EXPECT_EQ(entries(out.path()), std::vector<std::string>{"base"});
    EXPECT_EQ(ReadFileOr(cn_), cn + "\n");  // added once, then found in the list
    WriteFile(cn_, "");
  }
}

TEST_F(Generate, InteractiveWithoutNamesStops) {
  WriteFile(cn_, "\n   \n");
  EXPECT_EQ(run({"new", "--email", "a@b.cd"}).out,
            "No common names found. Please add entries to cn.txt first.\n");
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"cn.txt", "openssl.conf"}));
}

// The widgets on a pseudo-terminal, the way a user sees them.
class GenerateOnPty : public Generate {
 protected:
  PtyOptions pty(std::vector<std::string> args) {
    PtyOptions o;
    o.args = std::move(args);
    o.env["HOME"] = home_.path();
    return o;
  }
};

TEST_F(GenerateOnPty, ChooseANameAndTypeTheEmailAddress) {
  WriteFile(cn_, "alpha.example.com\nbeta.example.com\n");
  // A common name on the command line alone does not skip the questions.
  PtyProcess p(pty({"new", "--cn", "ignored.example.com", "--key-size", "1024"}));
  ASSERT_TRUE(p.WaitFor("Select the Common Name (CN)"));
  ASSERT_TRUE(p.WaitFor("Add new CN"));
  p.Send("\x1b[B");
  ASSERT_TRUE(p.WaitFor("\x1b[32mbeta.example.com\x1b[0m"));
  p.Send("\r");
  ASSERT_TRUE(p.WaitFor("Selected: beta.example.com\r\n"));
  ASSERT_TRUE(p.WaitFor("Enter the email address"));
  p.Send("admin@example\r");
  ASSERT_TRUE(p.WaitFor("invalid email address format"));
  p.Send(".com\r");
  const std::string d = dir_ + "/beta.example.com";
  ASSERT_TRUE(
      p.WaitFor("\r\nGenerating CSR with the following details:\r\n"
                "  Common Name (CN): beta.example.com\r\n"
                "  Email: admin@example.com\r\n"));
  ASSERT_TRUE(
      p.WaitFor("Generating CSR and private key... Done!\r\nCreating placeholder files... Done!\r\n"));
  ASSERT_TRUE(p.WaitFor("  openssl req -text -noout -verify -in " + d + "/beta.example.com.csr\r\n"));
  EXPECT_EQ(p.Finish().status, 0);
  EXPECT_EQ(subjectOf(d + "/beta.example.com.csr"),
            "subject=C = US, ST = CA, L = SF, O = Acme, OU = IT, CN = beta.example.com, "
            "emailAddress = admin@example.com\n");
  EXPECT_EQ(ReadFileOr(cn_), "alpha.example.com\nbeta.example.com\n");
  EXPECT_FALSE(PathExists(dir_ + "/ignored.example.com"));
}

TEST_F(GenerateOnPty, AddNewCNThenTheNameIsListed) {
  WriteFile(cn_, "alpha.example.com\n");
  PtyProcess p(pty({"new"}));
  ASSERT_TRUE(p.WaitFor("Add new CN"));
  p.Send("\x1b[B");
  ASSERT_TRUE(p.WaitFor("\x1b[32mAdd new CN\x1b[0m"));
  p.Send("\r");
  ASSERT_TRUE(p.WaitFor("Would you like to add new common names? [Y/n]: "));
  p.Send("y\r");
  ASSERT_TRUE(p.WaitFor("Type 'END' on a new line to finish:\r\n"));
  p.Send("gamma.example.com\rEND\r");
  ASSERT_TRUE(p.WaitFor("Successfully added new content to '" + cn_ + "'.\r\n"));
  // The list comes again, from the file, cursor on the first item.
  ASSERT_TRUE(p.WaitFor("Select the Common Name (CN)"));
  ASSERT_TRUE(p.WaitFor("\x1b[32malpha.example.com\x1b[0m\r\n    gamma.example.com\r\n    Add new CN\r\n"));
  p.Send("\x1b[B\r");
  ASSERT_TRUE(p.WaitFor("Selected: gamma.example.com\r\n"));
  ASSERT_TRUE(p.WaitFor("Enter the email address"));
  p.Send("\x03");
  ASSERT_TRUE(p.WaitFor("Prompt failed: ^C\r\n"));
  PtyExit e = p.Finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.signal, 0);
  EXPECT_EQ(ReadFileOr(cn_), "alpha.example.com\ngamma.example.com\n");
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"cn.txt", "openssl.conf"}));
}

TEST_F(GenerateOnPty, CtrlCInTheListStops) {
  WriteFile(cn_, "alpha.example.com\n");
  PtyProcess p(pty({"new"}));
  ASSERT_TRUE(p.WaitFor("Add new CN"));
  p.Send("\x03");
  ASSERT_TRUE(p.WaitFor("Prompt failed: ^C\r\n"));
  PtyExit e = p.Finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.signal, 0);
  EXPECT_EQ(p.Output().find("Generating"), std::string::npos);
  EXPECT_EQ(entries(dir_), (std::vector<std::string>{"cn.txt", "openssl.conf"}));
}

}  // namespace
