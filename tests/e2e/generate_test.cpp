// `keyferry new` through the binary with a temporary HOME and the real openssl: what it prints,
// the files it leaves, and the CSR openssl made from its arguments.
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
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

// The two progress lines of a successful run that moved no earlier files aside. Tests place it
// between summary() and result() so that the whole of stdout is matched exactly.
const std::string kDone = "Generating CSR and private key... Done!\nCreating placeholder files... Done!\n";

// The subject values that runs print and put in the CSR when no flag overrides them, as the tests
// expect them after the seeded configuration. Cases change single fields with designated
// initializers, and some tests pass all five empty.
struct Dn {
  std::string c = "US", st = "CA", l = "SF", o = "Acme", ou = "IT";
};

// The summary with `key_lines` (the key and the subject alternative names) after the subject.
std::string summaryWith(const std::string& cn, const std::string& email, const std::string& key_lines,
                        const Dn& dn = {}) {
  // key_lines is inserted verbatim after the Organizational Unit line, so each of its lines must
  // bring its own two-space indent and trailing newline. The block opens and closes with an empty
  // line.
  return fmt::format(
      "\nGenerating CSR with the following details:\n"
      "  Common Name (CN): {}\n"
      "  Email: {}\n"
      "  Country: {}\n"
      "  State: {}\n"
      "  Locality: {}\n"
      "  Organization: {}\n"
      "  Organizational Unit: {}\n"
      "{}"
      "\n",
      cn, email, dn.c, dn.st, dn.l, dn.o, dn.ou, key_lines);
}

// The summary of an RSA run, whose key part is the size line alone. For example, bits 1024 gives "
// Key Size: 1024 bits\n".
std::string summary(const std::string& cn, const std::string& email, int bits, const Dn& dn = {}) {
  return summaryWith(cn, email, fmt::format("  Key Size: {} bits\n", bits), dn);
}

// The result lines for domain directory `d` whose sanitised name is `s`.
std::string result(const std::string& d, const std::string& s) {
  // {0} is the domain directory and {1} the sanitised name, which only the CSR file carries. For d
  // ".../_.my_shop.example.com" and s "_.my_shop.example.com" the CSR line ends in
  // "/_.my_shop.example.com.csr", while key.pem, cert.pem and ca.pem keep fixed names.
  return fmt::format(
      "\n--- CSR generated successfully!\n"
      "  Domain directory: {0}\n"
      "  CSR file: {0}/{1}.csr\n"
      "  Key file: {0}/key.pem\n"
      "  Certificate file (empty): {0}/cert.pem\n"
      "  CA file (empty): {0}/ca.pem\n",
      d, s);
}

// Tests append this only to runs made without --no-interactive.
std::string hint(const std::string& csr) {
  return "\nTo view the CSR details, run:\n  openssl req -text -noout -verify -in " + csr + "\n";
}

// dir is everything before the last '/'. A key at ".../shop.example.com/key.pem" therefore names
// ".../shop.example.com/previous/". The prompt has no newline because the answer is read on the
// same line.
std::string question(const std::string& key) {
  const std::string dir = key.substr(0, key.rfind('/'));
  return "Warning: Key file " + key +
         " already exists. The key and the certificate will be replaced; the current files are kept in " +
         dir + "/previous/. Continue? (y/N): ";
}

// The folders under the domain directory's previous/, each named for the UTC time it was made.
std::vector<std::string> keptFolders(const std::string& d) {
  // Each name must be eight digits, "T", six digits and "Z", with an optional "-" and digits after
  // it. A name that does not match fails the test but is still returned.
  std::vector<std::string> folders = DirNames(d + "/previous");
  for (const auto& f : folders)
    EXPECT_TRUE(std::regex_match(f, std::regex("[0-9]{8}T[0-9]{6}Z(-[0-9]+)?"))) << f;
  return folders;
}

// kDone with the line that says where the files it replaced went: the one folder under previous/.
std::string doneKeeping(const std::string& d, const std::string& names) {
  // When there is not exactly one folder, the returned marker can never equal real output. The
  // caller's EXPECT_EQ then fails and shows the count. names is the comma-separated list in the
  // order the run prints it.
  std::vector<std::string> folders = keptFolders(d);
  if (folders.size() != 1) return fmt::format("<{} folders in {}/previous>", folders.size(), d);
  return "Generating CSR and private key... Done!\nPrevious files kept in " + d + "/previous/" + folders[0] +
         ": " + names + "\nCreating placeholder files... Done!\n";
}

// Runs the openssl that LookPath finds for the test process itself, or /usr/bin/openssl when it
// finds none. A PATH passed to keyferry in a test's env does not reach it, so checks of the files
// never go through a fake openssl.
RunResult openssl(std::vector<std::string> args) {
  RunOptions o;
  o.program = platform::LookPath("openssl").value_or("/usr/bin/openssl");
  o.args = std::move(args);
  return testing_support::Run(o);
}

// openssl's one-line form, including the "subject=" prefix and the trailing newline, both of which
// the expected strings carry.
std::string subjectOf(const std::string& csr) {
  return openssl({"req", "-noout", "-subject", "-in", csr}).out;
}

// The subject of a CSR as libcrypto reads it, values in UTF-8 and unescaped: "/" before each RDN,
// "+" before each further attribute of the same RDN.
std::string attributesOf(const std::string& csr) {
  // The BIO and the request are held with their free functions, so every return frees whatever was
  // allocated. The "<unreadable>" and "<no CSR>" markers can never match an expected subject.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(csr.c_str(), "r"), BIO_free);
  if (!bio) return "<unreadable>";
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(
      PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr), X509_REQ_free);
  if (!req) return "<no CSR>";
  const X509_NAME* name = X509_REQ_get_subject_name(req.get());
  std::string out;
  // X509_NAME_ENTRY_set gives an entry's RDN index, and entries that share an index form one
  // multi-valued RDN. Starting at -1 gives the first entry a "/". Sets 0, 1, 1 give
  // "/A=x/B=y+C=z".
  int last_set = -1;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    unsigned char* utf8 = nullptr;
    // On failure the length is negative and utf8 stays null. The line after next then appends an
    // empty value, and OPENSSL_free of a null pointer does nothing.
    int len = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
    out += X509_NAME_ENTRY_set(e) == last_set ? "+" : "/";
    // The short names ("C", "CN", "emailAddress") match the "/C=..." form of the expected
    // subjects.
    out += OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)));
    out += "=" + std::string(reinterpret_cast<char*>(utf8), len < 0 ? 0 : static_cast<size_t>(len));
    OPENSSL_free(utf8);
    last_set = X509_NAME_ENTRY_set(e);
  }
  return out;
}

// The key and the CSR belong together and the CSR carries a key of `bits` bits.
void expectKeyPair(const std::string& key, const std::string& csr, int bits) {
  // The key's mode is compared to 0600 exactly, not through Masked, so the expected key mode is
  // the same under any umask.
  EXPECT_EQ(FileMode(key), mode_t{0600});
  std::string pub_from_key = openssl({"pkey", "-in", key, "-pubout"}).out;
  // Without this, an openssl that fails on both files would make the comparison below pass with
  // two empty strings.
  ASSERT_NE(pub_from_key, "");
  // Equal public keys from the key and from the CSR show that both come from one key pair.
  EXPECT_EQ(openssl({"req", "-in", csr, "-noout", "-pubkey"}).out, pub_from_key);
  // For EC keys openssl also prints "Public-Key: (256 bit)" or "(384 bit)", so the same check
  // covers the curve size.
  EXPECT_NE(openssl({"req", "-in", csr, "-noout", "-text"})
                .out.find("Public-Key: (" + std::to_string(bits) + " bit)"),
            std::string::npos);
}

// Each test gets a fresh temporary HOME. dir_ is the configuration directory under it, which holds
// openssl.conf and cn.txt and is where domain directories go unless -d is given.
class Generate : public ::testing::Test {
 protected:
  TempDir home_;
  // Members are initialised in declaration order, so home_ must stay above the paths built from
  // it.
  std::string dir_ = home_ / ".config/openssl";
  std::string conf_ = dir_ + "/openssl.conf";
  std::string cn_ = dir_ + "/cn.txt";

  // After this, tests expect dir_ to hold exactly cn.txt and openssl.conf, with cn.txt empty, as
  // the checks after refused runs show.
  void SetUp() override { SeedConfig(home_.path()); }

  // `status`: 0 done, 1 failed or cancelled, 2 a flag value refused.
  RunResult run(std::vector<std::string> args, std::optional<std::string> typed = std::nullopt,
                int status = 0, std::map<std::string, std::string> env = {}, std::string cwd = "") {
    // HOME is set after env is moved in, so a test's env can never replace it. A nullopt stdin
    // models input that ends at once. Every run must leave stderr empty, because its messages go
    // to stdout.
    RunOptions o;
    o.args = std::move(args);
    o.env = std::move(env);
    o.env["HOME"] = home_.path();
    o.stdin_data = std::move(typed);
    o.cwd = std::move(cwd);
    auto r = testing_support::Run(o);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, status);
    return r;
  }
};

// The command is given here as "generate" and elsewhere as "new", and both are expected to print
// the same output. Without --key-size the summary shows 2048 bits.
TEST_F(Generate, NonInteractiveRunWritesKeyCsrAndEmptyPlaceholders) {
  const std::string d = dir_ + "/shop.example.com";
  auto r = run({"generate", "--no-interactive", "--cn", "shop.example.com", "-e", "admin@example.com"});
  EXPECT_EQ(r.out,
            summary("shop.example.com", "admin@example.com", 2048) + kDone + result(d, "shop.example.com"));

  // DirNames evidently lists names in byte order, so this list and the others in this file are
  // written sorted.
  EXPECT_EQ(DirNames(d), (std::vector<std::string>{"ca.pem", "cert.pem", "key.pem", "shop.example.com.csr"}));
  // The directory and placeholder modes are compared through Masked, unlike the key's mode in
  // expectKeyPair.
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

// Only answers whose first word is "y" or "Y" go ahead: "Y and more words" does, "yes" does not. A
// trailing CR LF is accepted. A cancelled run exits 1 and a --no-interactive run never asks.
TEST_F(Generate, ExistingKeyIsReplacedOnlyAfterY) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;  // flags besides --cn, --email and --key-size
    std::optional<std::string> typed;
    bool asked;
    bool replaced;
    int status;  // a cancelled run has not done what was asked
  };
  const Case cases[] = {
      {"y", {}, "y\n", true, true, 0},
      {"y and CR LF", {}, "y\r\n", true, true, 0},
      {"Y with more words", {}, "Y and more words\n", true, true, 0},
      {"yes", {}, "yes\n", true, false, 1},
      {"n", {}, "n\n", true, false, 1},
      {"empty line", {}, "\n", true, false, 1},
      {"input ended", {}, std::nullopt, true, false, 1},
      {"no-interactive asks nothing", {"--no-interactive"}, "n\n", false, true, 0},
  };
  const std::string d = dir_ + "/shop.example.com";
  const std::string key = d + "/key.pem", csr = d + "/shop.example.com.csr";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing previous/ on each pass lets doneKeeping find exactly one folder.
    std::filesystem::remove_all(d + "/previous");
    WriteFile(key, "OLD KEY", 0600);  // as openssl leaves a key
    WriteFile(csr, "OLD CSR");
    WriteFile(d + "/cert.pem", "CERT");
    WriteFile(d + "/ca.pem", "CA");
    std::vector<std::string> args = {"new",        "--cn", "shop.example.com", "--email", "admin@example.com",
                                     "--key-size", "1024"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = run(args, c.typed, c.status);

    // Every case prints the summary, and the question follows only when the run asks.
    std::string want =
        summary("shop.example.com", "admin@example.com", 1024) + (c.asked ? question(key) : "");
    // A cancelled run leaves all four files as they were and creates no previous/, which shows
    // that nothing is moved before the answer.
    if (!c.replaced) {
      EXPECT_EQ(r.out, want + "Operation cancelled.\n");
      EXPECT_EQ(ReadFileOr(key), "OLD KEY");
      EXPECT_EQ(ReadFileOr(csr), "OLD CSR");
      EXPECT_EQ(ReadFileOr(d + "/cert.pem"), "CERT");
      EXPECT_EQ(ReadFileOr(d + "/ca.pem"), "CA");
      EXPECT_FALSE(PathExists(d + "/previous"));
      continue;
    }
    // All four old files are non-empty here, so all four are kept, listed as key, CSR,
    // certificate, CA.
    want += doneKeeping(d, "key.pem, shop.example.com.csr, cert.pem, ca.pem") + result(d, "shop.example.com");
    if (c.asked) want += hint(csr);  // the hint comes whenever --no-interactive is off
    EXPECT_EQ(r.out, want);
    expectKeyPair(key, csr, 1024);
    EXPECT_EQ(ReadFileOr(d + "/cert.pem"), "");
    EXPECT_EQ(ReadFileOr(d + "/ca.pem"), "");
  }
}

// Only a CSR and a "shop.example.com.key" exist, so no question is asked and the "n\n" on stdin is
// never read. The non-empty CSR is kept under previous/, and the .key file, which is not part of
// the set, stays where it is.
TEST_F(Generate, OnlyKeyPemRaisesTheQuestion) {
  const std::string d = dir_ + "/shop.example.com";
  WriteFile(d + "/shop.example.com.csr", "OLD CSR");
  WriteFile(d + "/shop.example.com.key", "LEGACY KEY");
  auto r = run({"new", "-c", "shop.example.com", "-e", "admin@example.com", "--key-size", "1024"}, "n\n");
  // Replaced without a question, the CSR is kept all the same.
  EXPECT_EQ(r.out, summary("shop.example.com", "admin@example.com", 1024) +
                       doneKeeping(d, "shop.example.com.csr") + result(d, "shop.example.com") +
                       hint(d + "/shop.example.com.csr"));
  // at(0) throws if no folder was made, which fails the test instead of reading out of range.
  EXPECT_EQ(ReadFileOr(d + "/previous/" + keptFolders(d).at(0) + "/shop.example.com.csr"), "OLD CSR");
  EXPECT_EQ(ReadFileOr(d + "/shop.example.com.key"), "LEGACY KEY");
  expectKeyPair(d + "/key.pem", d + "/shop.example.com.csr", 1024);
}

// With --cn alone, --email alone or neither, the run exits 2 with the error and the help text of
// new. The --output directory already exists afterwards but is empty, and cn.txt is untouched.
TEST_F(Generate, NoInteractiveNeedsBothFlagsAndCreatesOnlyTheOutputDirectory) {
  const std::vector<std::vector<std::string>> cases = {
      {"--cn", "shop.example.com"}, {"--email", "a@b.cd"}, {}};
  for (const auto& flags : cases) {
    SCOPED_TRACE(testing::PrintToString(flags));
    TempDir out;
    std::vector<std::string> args = {"new", "--no-interactive", "--output", out / "certs/deep"};
    args.insert(args.end(), flags.begin(), flags.end());
    auto r = run(args, {}, 2);
    EXPECT_EQ(r.out, std::string("Error: Both --cn and --email are required in non-interactive mode\n") + kNewHelp);
    EXPECT_TRUE(PathExists(out / "certs/deep"));
    EXPECT_EQ(DirNames(out / "certs/deep"), std::vector<std::string>{});
    EXPECT_EQ(DirNames(dir_), (std::vector<std::string>{"cn.txt", "openssl.conf"}));
    EXPECT_EQ(ReadFileOr(cn_), "");
  }
}

// A missing top-level domain, a one-letter one, a trailing newline and a leading space are each
// refused with status 2, in both modes, before cn.txt or any directory is written.
TEST_F(Generate, InvalidEmailFlagStopsBeforeAnythingIsWritten) {
  for (const std::string email :
       {"admin@example", "admin@example.c", "admin@example.com\n", " admin@example.com"}) {
    for (bool no_interactive : {true, false}) {
      SCOPED_TRACE(testing::PrintToString(email) + (no_interactive ? " --no-interactive" : ""));
      std::vector<std::string> args = {"new", "--cn", "shop.example.com", "--email", email};
      if (no_interactive) args.push_back("--no-interactive");
      EXPECT_EQ(run(args, {}, 2).out, "Error: invalid email address format\n");
      EXPECT_EQ(DirNames(dir_), (std::vector<std::string>{"cn.txt", "openssl.conf"}));
      EXPECT_EQ(ReadFileOr(cn_), "");
    }
  }
}

// A name is added unless cn.txt holds exactly that line: case and surrounding spaces count. The
// third case shows the file still holding the name the second case added.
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

// The warning comes before the summary, and the run still exits 0 with stderr empty and all its
// files made.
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
  // The seeded configuration must contain "distinguished_name"; otherwise find returns npos and
  // insert throws. The new line goes right before that key, inside [ req ].
  conf.insert(conf.find("distinguished_name"), "req_extensions      = marker_ext\n");
  WriteFile(conf_, conf + "\n[ marker_ext ]\nsubjectAltName = DNS:marker.example\n");

  // -d names the parent of the domain directory. The configuration and cn.txt are still read from
  // and written to dir_.
  TempDir out;
  const std::string d = out / "certs/shop.example.com";
  auto r = run({"new", "--no-interactive", "-c", "shop.example.com", "-e", "a@b.cd", "-d", out / "certs",
                "--key-size", "1024"});
  EXPECT_EQ(r.out, summary("shop.example.com", "a@b.cd", 1024) + kDone + result(d, "shop.example.com"));
  EXPECT_EQ(DirNames(d), (std::vector<std::string>{"ca.pem", "cert.pem", "key.pem", "shop.example.com.csr"}));
  EXPECT_EQ(DirNames(dir_), (std::vector<std::string>{"cn.txt", "openssl.conf"}));
  EXPECT_EQ(ReadFileOr(cn_), "shop.example.com\n");
  // The marker name can only come from the section added above, so finding it shows that openssl
  // was given this configuration file.
  EXPECT_NE(
      openssl({"req", "-in", d + "/shop.example.com.csr", "-noout", "-text"}).out.find("DNS:marker.example"),
      std::string::npos);
}

// Given "./out/" with the working directory set to cwd, the run prints "out/shop.example.com": the
// leading "./" and the trailing "/" do not appear in the printed path.
TEST_F(Generate, RelativeOutputDirectoryIsPrintedAsGiven) {
  TempDir cwd;
  auto r = run({"new", "--no-interactive", "-c", "shop.example.com", "-e", "a@b.cd", "-d", "./out/",
                "--key-size", "1024"},
               std::nullopt, 0, {}, cwd.path());
  EXPECT_EQ(r.out, summary("shop.example.com", "a@b.cd", 1024) + kDone +
                       result("out/shop.example.com", "shop.example.com"));
  EXPECT_TRUE(PathExists(cwd / "out/shop.example.com/key.pem"));
}

// The directory and file names have "*" and the space replaced by "_", while dots stay. The
// summary, the CSR subject and cn.txt keep the name exactly as typed.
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

// Flags replace the configuration's values for the fields they name and leave the others alone.
// The expected subjects are in attributesOf's form, so a "/" or "+" inside a value appears in them
// literally.
TEST_F(Generate, FlagsWinAndSubjectValuesArriveWhole) {
  const struct {
    const char* name;
    std::vector<std::string> flags;
    Dn dn;
    std::string email;
    std::string subject;  // as the CSR holds it
  } cases[] = {
      {"slash and backslash",
       {"--country", "DE", "--org", "R/D\\Labs", "--ou", "Ops/OU=Night"},
       {.c = "DE", .o = "R/D\\Labs", .ou = "Ops/OU=Night"},
       "a@b.cd",
       "/C=DE/ST=CA/L=SF/O=R/D\\Labs/OU=Ops/OU=Night/CN=shop.example.com/emailAddress=a@b.cd"},
      {"plus, which would start another attribute of the same RDN",
       {"--org", "Shop GmbH + Co. KG", "--ou", "+"},
       {.o = "Shop GmbH + Co. KG", .ou = "+"},
       "admin+tls@example.com",
       "/C=US/ST=CA/L=SF/O=Shop GmbH + Co. KG/OU=+/CN=shop.example.com/emailAddress=admin+tls@example.com"},
      {"what the subject syntax leaves alone",
       {"--state", "#1", "--locality", " =x, y;\"z\"<>", "--ou", "a\\+b\\/c"},
       {.st = "#1", .l = " =x, y;\"z\"<>", .ou = "a\\+b\\/c"},
       "a@b.cd",
       "/C=US/ST=#1/L= =x, y;\"z\"<>/O=Acme/OU=a\\+b\\/c/CN=shop.example.com/emailAddress=a@b.cd"},
      // openssl reads -subj as single bytes: each byte of "Ä" becomes a Latin-1 character.
      {"bytes above 0x7F",
       {"--org", "\xc3\x84pfel"},
       {.o = "\xc3\x84pfel"},
       "a@b.cd",
       "/C=US/ST=CA/L=SF/O=\xc3\x83\xc2\x84pfel/OU=IT/CN=shop.example.com/emailAddress=a@b.cd"},
  };
  const std::string d = dir_ + "/shop.example.com";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the domain directory makes each case a first run, with no question and no
    // previous/.
    std::filesystem::remove_all(d);
    std::vector<std::string> args = {"new",   "--no-interactive", "--cn", "shop.example.com", "--email",
                                     c.email, "--key-size",       "1024"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = run(args);
    EXPECT_EQ(r.out,
              summary("shop.example.com", c.email, 1024, c.dn) + kDone + result(d, "shop.example.com"));
    EXPECT_EQ(attributesOf(d + "/shop.example.com.csr"), c.subject);
  }
}

// With the [ req_distinguished_name ] section empty, all five fields print empty and the subject
// holds only CN and emailAddress.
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

// openssl refuses a 7-bit RSA key, so the run exits 1. Only the prefix up to openssl's first line
// is compared; of the rest, only the final newline is checked. The placeholders are not created or
// changed.
TEST_F(Generate, OpensslFailureShowsItsOutputAndLeavesThePlaceholders) {
  const std::string d = dir_ + "/shop.example.com";
  WriteFile(d + "/cert.pem", "CERT");
  auto r = run(
      {"new", "--no-interactive", "--cn", "shop.example.com", "--email", "a@b.cd", "--key-size", "7"}, {}, 1);

  // The same request made directly shows what openssl says about it.
  TempDir scratch;
  auto direct = openssl({"req", "-new", "-newkey", "rsa:7", "-nodes", "-keyout", scratch / "k", "-out",
                         scratch / "c", "-subj", "/CN=x", "-config", conf_});
  ASSERT_NE(direct.status, 0);
  // The slice keeps the '\n'. If the output has no newline, find gives npos, npos + 1 wraps to 0,
  // and first_line is empty, which the ASSERT below catches.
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

// The three PATHs are an empty directory, "." before it, and an empty trailing entry, which POSIX
// treats as the current directory. cwd holds a script named openssl, so a marker file in HOME
// would show that it ran.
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
    // PATH is replaced for keyferry only, and its working directory is the one that holds the
    // script.
    auto r = run({"new", "--no-interactive", "--cn", "shop.example.com", "--email", "a@b.cd"}, {}, 1,
                 {{"PATH", c.path}}, cwd.path());
    EXPECT_EQ(r.out, summary("shop.example.com", "a@b.cd", 2048) +
                         "Generating CSR and private key... Failed!\n" +
                         "Error executing OpenSSL: " + c.error + "\n");
    EXPECT_FALSE(PathExists(home_ / "fake-openssl-ran"));
    // Any directory there must be empty, because the refusal comes before any file is written.
    EXPECT_EQ(DirNames(d), std::vector<std::string>{});
  }
}

// In one case openssl fails after writing its key; in the other a full filesystem leaves openssl's
// output empty. Both times the four old files must keep their bytes, and no other file may remain
// in the domain directory.
TEST_F(Generate, AFailedRunKeepsTheOldKeyAndCsr) {
  const std::string out_dir = home_ / "out";
  const std::string d = out_dir + "/shop.example.com";
  MakeDirs(out_dir);
  const struct {
    const char* name;
    std::vector<std::string> flags;
    bool full_disk;
    std::string error;
  } cases[] = {
      // openssl writes the key, then refuses the three-letter country.
      {"value openssl refuses", {"--country", "DEU"}, false, "exit status 1"},
      // openssl exits 0 with nothing written.
      {"full disk", {}, true, "failed to check the new key: the file is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TmpfsMount> fs;
    if (c.full_disk) {
      // The 64k tmpfs is mounted over out_dir before the old files are written, so they land on
      // the small filesystem that FillUp then fills.
      fs.emplace(out_dir, "64k");
      // GTEST_SKIP returns from the whole test body, so the cases after this one are skipped as
      // well.
      if (!fs->mounted()) GTEST_SKIP() << "cannot mount a tmpfs on " << out_dir << ": " << fs->error();
    }
    const std::map<std::string, std::string> old = {
        {"key.pem", "OLD KEY"}, {"shop.example.com.csr", "OLD CSR"}, {"cert.pem", "CERT"}, {"ca.pem", "CA"}};
    for (const auto& [file, content] : old)
      WriteFile(d + "/" + file, content, file == "key.pem" ? 0600 : 0644);
    if (c.full_disk) FillUp(out_dir);
    std::vector<std::string> args = {"new",     "--no-interactive", "--cn", "shop.example.com",
                                     "--email", "a@b.cd",           "-d",   out_dir};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = run(args, {}, 1);
    // The run's check of the result yields the full-disk message, and "OpenSSL output: " follows
    // it as in the other case.
    EXPECT_NE(r.out.find("Generating CSR and private key... Failed!\nError executing OpenSSL: " + c.error +
                         "\nOpenSSL output: "),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("CSR generated successfully"), std::string::npos) << r.out;
    for (const auto& [file, content] : old) EXPECT_EQ(ReadFileOr(d + "/" + file), content) << file;
    EXPECT_EQ(DirNames(d),
              (std::vector<std::string>{"ca.pem", "cert.pem", "key.pem", "shop.example.com.csr"}));
  }
}

// The common name comes first among the DNS names, and a --san equal to it is dropped, while the
// rest keep their order. openssl prints IPv6 addresses expanded and in upper case. With --key-type
// ec, --key-size 1024 is not used: the summary shows the curve instead, and the bits are 256 or
// 384.
TEST_F(Generate, SubjectAltNamesAndEcKeysAsOpensslReadsThemBack) {
  const std::string d = dir_ + "/shop.example.com";
  const std::string csr = d + "/shop.example.com.csr";
  const struct {
    const char* name;
    std::vector<std::string> flags;
    std::string key_lines;  // of the summary
    int bits;
    std::string key_text;  // in openssl req -text
    std::string names;     // the extension as openssl req -text shows it; empty: none
  } cases[] = {
      {"RSA with names and addresses",
       {"--san", "www.shop.example.com", "--san", "IP:192.0.2.10", "--san", "IP:2001:db8::10", "--san",
        "shop.example.com"},
       "  Key Size: 1024 bits\n  Subject Alternative Names: DNS:shop.example.com, DNS:www.shop.example.com, "
       "IP:192.0.2.10, IP:2001:db8::10\n",
       1024,
       "rsaEncryption",
       "DNS:shop.example.com, DNS:www.shop.example.com, IP Address:192.0.2.10, IP "
       "Address:2001:DB8:0:0:0:0:0:10"},
      {"EC on the default curve",
       {"--key-type", "ec"},
       "  Key Type: EC P-256\n",
       256,
       "NIST CURVE: P-256",
       ""},
      {"EC on P-384 with a wildcard",
       {"--key-type", "ec", "--curve", "P-384", "--san", "*.shop.example.com"},
       "  Key Type: EC P-384\n  Subject Alternative Names: DNS:shop.example.com, DNS:*.shop.example.com\n",
       384,
       "NIST CURVE: P-384",
       "DNS:shop.example.com, DNS:*.shop.example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(d);
    std::vector<std::string> args = {"new",     "--no-interactive", "--cn",       "shop.example.com",
                                     "--email", "a@b.cd",           "--key-size", "1024"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto r = run(args);
    EXPECT_EQ(r.out,
              summaryWith("shop.example.com", "a@b.cd", c.key_lines) + kDone + result(d, "shop.example.com"));
    expectKeyPair(d + "/key.pem", csr, c.bits);
    RunResult text = openssl({"req", "-in", csr, "-noout", "-text", "-verify"});
    EXPECT_EQ(text.status, 0) << text.out << text.err;
    EXPECT_NE(text.out.find(c.key_text), std::string::npos) << text.out;
    const size_t ext = text.out.find("X509v3 Subject Alternative Name:");
    if (c.names.empty()) {
      EXPECT_EQ(ext, std::string::npos) << text.out;
    } else {
      ASSERT_NE(ext, std::string::npos) << text.out;
      // The names sit on the line after the extension's header, indented by 20 spaces in openssl's
      // text form.
      const size_t line = text.out.find('\n', ext) + 1;
      EXPECT_EQ(text.out.substr(line, text.out.find('\n', line) - line), "                    " + c.names);
    }
    // The SAN flags leave the subject unchanged.
    EXPECT_EQ(subjectOf(csr),
              "subject=C = US, ST = CA, L = SF, O = Acme, OU = IT, CN = shop.example.com, "
              "emailAddress = a@b.cd\n");
  }
}

// Each case exits 2 with a single error line, before cn.txt or any directory is written. A --san
// holding a comma is refused. With any --san, the common name must itself be a valid DNS name,
// because it becomes the first entry.
TEST_F(Generate, AKeyTypeCurveOrNameOpensslWouldNotTakeStopsBeforeAnythingIsWritten) {
  const std::string no_dns =
      "a DNS name holds only letters, digits and \"-._*\"; an address is written IP:ADDRESS";
  const struct {
    std::vector<std::string> flags;
    std::string cn;
    std::string error;
    int status;
  } cases[] = {
      {{"--key-type", "dsa"}, "shop.example.com", "unsupported key type \"dsa\": use rsa or ec", 2},
      {{"--key-type", "ec", "--curve", "P-521"},
       "shop.example.com",
       "unsupported curve \"P-521\": use P-256 or P-384",
       2},
      {{"--san", "www.shop.example.com,DNS:other.example"},
       "shop.example.com",
       "invalid subject alternative name \"www.shop.example.com,DNS:other.example\": " + no_dns,
       2},
      {{"--san", "IP:300.1.2.3"},
       "shop.example.com",
       "invalid subject alternative name \"IP:300.1.2.3\": not an IPv4 or IPv6 address after \"IP:\"",
       2},
      {{"--san", "www.shop.example.com"},
       "my shop",
       "invalid subject alternative name \"my shop\": the common name, which comes first, is no DNS name",
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::vector<std::string> args = {"new", "--no-interactive", "--cn", c.cn, "--email", "a@b.cd"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    EXPECT_EQ(run(args, {}, c.status).out, "Error: " + c.error + "\n");
    EXPECT_EQ(DirNames(dir_), (std::vector<std::string>{"cn.txt", "openssl.conf"}));
    EXPECT_EQ(ReadFileOr(cn_), "");
  }
}

// The working set of a domain whose certificate came back signed: a new key never costs it.
TEST_F(Generate, NewOverASignedDomainKeepsThePreviousSetByteForByte) {
  // First a signed working set is built: a first run makes the key and CSR, a throwaway CA signs
  // the CSR into cert.pem, and the CA certificate goes into ca.pem. before records their bytes.
  const std::string d = dir_ + "/shop.example.com";
  const std::vector<std::string> args = {"new",     "--no-interactive", "--cn",       "shop.example.com",
                                         "--email", "a@b.cd",           "--key-size", "1024"};
  ASSERT_NE(run(args).out.find(kDone), std::string::npos);
  TempDir ca;
  ASSERT_EQ(openssl({"req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", ca / "ca.key", "-out",
                     ca / "ca.pem", "-subj", "/CN=Test CA", "-days", "2"})
                .status,
            0);
  ASSERT_EQ(openssl({"x509", "-req", "-in", d + "/shop.example.com.csr", "-CA", ca / "ca.pem", "-CAkey",
                     ca / "ca.key", "-set_serial", "7", "-days", "2", "-out", d + "/cert.pem"})
                .status,
            0);
  WriteFile(d + "/ca.pem", ReadFileOr(ca / "ca.pem"));
  const std::vector<std::string> set = {"key.pem", "shop.example.com.csr", "cert.pem", "ca.pem"};
  std::map<std::string, std::string> before;
  for (const auto& f : set) before[f] = ReadFileOr(d + "/" + f);

  // Refused: nothing moves. Accepted: all four are kept, the key with its mode.
  auto refused =
      run({"new", "--cn", "shop.example.com", "--email", "a@b.cd", "--key-size", "1024"}, "n\n", 1);
  EXPECT_EQ(refused.out, summary("shop.example.com", "a@b.cd", 1024) + question(d + "/key.pem") +
                             "Operation cancelled.\n");
  EXPECT_FALSE(PathExists(d + "/previous"));
  auto r = run({"new", "--cn", "shop.example.com", "--email", "a@b.cd", "--key-size", "1024"}, "y\n");
  EXPECT_EQ(r.out, summary("shop.example.com", "a@b.cd", 1024) + question(d + "/key.pem") +
                       doneKeeping(d, "key.pem, shop.example.com.csr, cert.pem, ca.pem") +
                       result(d, "shop.example.com") + hint(d + "/shop.example.com.csr"));
  const std::vector<std::string> folders = keptFolders(d);
  ASSERT_EQ(folders.size(), 1u);
  const std::string kept = d + "/previous/" + folders[0];
  EXPECT_EQ(DirNames(kept),
            (std::vector<std::string>{"ca.pem", "cert.pem", "key.pem", "shop.example.com.csr"}));
  for (const auto& f : set) EXPECT_EQ(ReadFileOr(kept + "/" + f), before[f]) << f;
  EXPECT_EQ(FileMode(kept + "/key.pem"), mode_t{0600});
  // Both previous/ and each folder in it are 0700. The kept key keeps its 0600 mode.
  EXPECT_EQ(FileMode(d + "/previous"), mode_t{0700});
  EXPECT_EQ(FileMode(kept), mode_t{0700});
  EXPECT_NE(ReadFileOr(d + "/key.pem"), before["key.pem"]);
  EXPECT_EQ(ReadFileOr(d + "/cert.pem"), "");
  EXPECT_EQ(ReadFileOr(d + "/ca.pem"), "");
  expectKeyPair(d + "/key.pem", d + "/shop.example.com.csr", 1024);

  // A third run keeps only what is not empty, in a folder of its own; the first stays whole.
  const std::string second_key = ReadFileOr(d + "/key.pem");
  // args has --no-interactive, so this third run asks nothing. cert.pem and ca.pem are empty
  // placeholders by now, so only key.pem and the CSR are kept, in a second folder.
  auto again = run(args);
  EXPECT_NE(again.out.find(": key.pem, shop.example.com.csr\nCreating placeholder files... Done!\n"),
            std::string::npos)
      << again.out;
  ASSERT_EQ(keptFolders(d).size(), 2u);
  for (const auto& f : set) EXPECT_EQ(ReadFileOr(kept + "/" + f), before[f]) << f;
  // Two runs produced two folders. The one that is not the first run's folder belongs to this
  // third run.
  const std::string newer =
      d + "/previous/" + (keptFolders(d)[0] == folders[0] ? keptFolders(d)[1] : keptFolders(d)[0]);
  EXPECT_EQ(ReadFileOr(newer + "/key.pem"), second_key);

  // The folder is no domain of its own: the list shows the domain's current files only.
  EXPECT_EQ(run({"domain", "list"}).out, "Common Names (1):\n  1. shop.example.com\n     [KEY, CSR, CRT]\n");
}

// openssl exits 0 but leaves files that are no key and CSR of the subject asked for: a script in
// its place copies prepared files to the two paths it is given and notes its arguments.
TEST_F(Generate, OpensslThatSucceedsWithoutAUsableResultIsAFailure) {
  // The script writes its arguments one per line to $FAKE_DIR/args and copies the files linked at
  // $FAKE_DIR/key and $FAKE_DIR/csr to the paths after -keyout and -out. It then prints "fake
  // openssl" and exits 0.
  TempDir fake;
  WriteFile(fake / "bin/openssl",
            "#!/bin/sh\n"
            "printf '%s\\n' \"$@\" > \"$FAKE_DIR/args\"\n"
            "while [ $# -gt 0 ]; do\n"
            "  case $1 in\n"
            "    -keyout) cat \"$FAKE_DIR/key\" > \"$2\" ;;\n"
            "    -out) cat \"$FAKE_DIR/csr\" > \"$2\" ;;\n"
            "  esac\n"
            "  shift\n"
            "done\n"
            "echo fake openssl\n",
            0755);
  const std::string subj = "/C=US/ST=CA/L=SF/O=Acme/OU=IT/CN=shop.example.com/emailAddress=a@b.cd";
  // An ASSERT inside this lambda returns from the lambda only, not from the test.
  auto req = [&](const std::string& key, const std::string& csr, const std::string& subject) {
    ASSERT_EQ(openssl({"req", "-new", "-newkey", "rsa:1024", "-nodes", "-keyout", key, "-out", csr, "-subj",
                       subject, "-config", conf_})
                  .status,
              0);
  };
  // good and other come from two separate key pairs with the same subject, so other.csr fails only
  // on its public key.
  req(fake / "good.key", fake / "good.csr", subj);
  req(fake / "other.key", fake / "other.csr", subj);
  // What an unescaped "+" made of the organisation "Acme + Co".
  ASSERT_EQ(
      openssl({"req", "-new", "-key", fake / "good.key", "-out", fake / "split.csr", "-subj",
               "/C=US/ST=CA/L=SF/O=Acme +Co/OU=IT/CN=shop.example.com/emailAddress=a@b.cd", "-config", conf_})
          .status,
      0);
  // One base64 character near the end changes the signature.
  std::string forged = ReadFileOr(fake / "good.csr");
  size_t end = forged.rfind("\n-----END");
  // The character five places before the END line is changed: 'A' becomes 'B' and anything else
  // becomes 'A', so it always differs from the original.
  forged[end - 5] = forged[end - 5] == 'A' ? 'B' : 'A';
  WriteFile(fake / "forged.csr", forged);
  const std::string good_key = ReadFileOr(fake / "good.key");
  // The first half of the PEM text, with no END line, so the file holds no complete key.
  WriteFile(fake / "half.key", good_key.substr(0, good_key.size() / 2));
  WriteFile(fake / "empty", "");

  const std::string d = dir_ + "/shop.example.com";
  const struct {
    const char* name;
    std::string key, csr;
    std::string error;  // empty: success
    int status;
  } cases[] = {
      {"both files empty", "empty", "empty", "failed to check the new key: the file is empty", 1},
      {"key cut short", "half.key", "good.csr",
       "failed to check the new key: the file holds no RSA private key", 1},
      {"CSR empty", "good.key", "empty", "failed to check the new CSR: the file is empty", 1},
      {"CSR of another key", "good.key", "other.csr",
       "failed to check the new CSR: its public key is not the one of the new key", 1},
      {"signature broken", "good.key", "forged.csr",
       "failed to check the new CSR: its signature does not verify", 1},
      {"subject split at a plus", "good.key", "split.csr",
       "failed to check the new CSR: its subject is \"/C=US/ST=CA/L=SF/O=Acme /CN=shop.example.com/"
       "emailAddress=a@b.cd\", not the one asked for, \"" +
           subj + "\"",
       1},
      {"key and CSR as asked", "good.key", "good.csr", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case restores the old key and CSR. On failure they must keep their bytes, and the
    // directory must hold nothing else: no temporary file and no previous/.
    WriteFile(d + "/key.pem", "OLD KEY", 0600);
    WriteFile(d + "/shop.example.com.csr", "OLD CSR");
    ::unlink((fake / "key").c_str());
    ::unlink((fake / "csr").c_str());
    // The links from the previous case were removed first, because symlink fails when the name
    // already exists. Those unlink errors are ignored on the first pass, when nothing is there.
    ASSERT_EQ(::symlink((fake / c.key).c_str(), (fake / "key").c_str()), 0);
    ASSERT_EQ(::symlink((fake / c.csr).c_str(), (fake / "csr").c_str()), 0);
    auto r = run(
        {"new", "--no-interactive", "--cn", "shop.example.com", "--email", "a@b.cd", "--key-size", "1024"},
        {}, c.status, {{"PATH", fake / "bin:/usr/bin:/bin"}, {"FAKE_DIR", fake.path()}});
    if (!c.error.empty()) {
      EXPECT_EQ(r.out, summary("shop.example.com", "a@b.cd", 1024) +
                           "Generating CSR and private key... Failed!\nError executing OpenSSL: " + c.error +
                           "\nOpenSSL output: fake openssl\n\n");
      EXPECT_EQ(ReadFileOr(d + "/key.pem"), "OLD KEY");
      EXPECT_EQ(ReadFileOr(d + "/shop.example.com.csr"), "OLD CSR");
      EXPECT_EQ(DirNames(d), (std::vector<std::string>{"key.pem", "shop.example.com.csr"}));
      continue;
    }
    // After success the two old files are kept under previous/, and the new files are exactly the
    // ones the script copied.
    EXPECT_EQ(r.out, summary("shop.example.com", "a@b.cd", 1024) +
                         doneKeeping(d, "key.pem, shop.example.com.csr") + result(d, "shop.example.com"));
    EXPECT_EQ(ReadFileOr(d + "/key.pem"), good_key);
    EXPECT_EQ(ReadFileOr(d + "/shop.example.com.csr"), ReadFileOr(fake / "good.csr"));
    // The 13 arguments keep their order and form; the two output paths name fresh files beside
    // key.pem and the CSR.
    const std::string pid = "[0-9]+-[0-9]+";
    EXPECT_TRUE(std::regex_match(
        ReadFileOr(fake / "args"),
        std::regex("req\n-new\n-newkey\nrsa:1024\n-nodes\n-keyout\n" + d + "/\\.key\\.pem\\.tmp-" + pid +
                   "\n-out\n" + d + "/\\.shop\\.example\\.com\\.csr\\.tmp-" + pid + "\n-subj\n" + subj +
                   "\n-config\n" + conf_ + "\n")))
        << ReadFileOr(fake / "args");
  }
}

// Whatever was at key.pem before, whether a 0644 or 0666 file, a symlink or a dangling link,
// afterwards key.pem is a regular 0600 file and the CSR is a regular file. Link targets keep their
// contents, and the dangling target is never created.
TEST_F(Generate, TheNewKeyIsReadableByItsOwnerOnly) {
  const std::string d = dir_ + "/shop.example.com";
  TempDir elsewhere;
  WriteFile(elsewhere / "target.pem", "NOT A KEY", 0644);
  WriteFile(elsewhere / "target.csr", "NOT A CSR", 0644);
  const struct {
    const char* name;
    std::function<void()> prepare;
    std::string kept;  // what the run keeps under previous/
  } cases[] = {
      {"no key yet", [] {}, ""},
      {"key readable by all", [&] { WriteFile(d + "/key.pem", "OLD KEY", 0644); }, "key.pem"},
      {"key writable by all", [&] { WriteFile(d + "/key.pem", "OLD KEY", 0666); }, "key.pem"},
      {"key and CSR are links",
       [&] {
         ::symlink((elsewhere / "target.pem").c_str(), (d + "/key.pem").c_str());
         ::symlink((elsewhere / "target.csr").c_str(), (d + "/shop.example.com.csr").c_str());
       },
       "key.pem, shop.example.com.csr"},
      {"key is a dangling link",
       [&] { ::symlink((elsewhere / "gone.pem").c_str(), (d + "/key.pem").c_str()); }, "key.pem"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(d);
    MakeDirs(d);
    c.prepare();
    auto r = run(
        {"new", "--no-interactive", "--cn", "shop.example.com", "--email", "a@b.cd", "--key-size", "1024"});
    EXPECT_EQ(r.out, summary("shop.example.com", "a@b.cd", 1024) +
                         (c.kept.empty() ? kDone : doneKeeping(d, c.kept)) + result(d, "shop.example.com"));
    // lstat does not follow links, so a symlink left at either path would fail S_ISREG.
    struct stat st {};
    ASSERT_EQ(::lstat((d + "/key.pem").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::lstat((d + "/shop.example.com.csr").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    expectKeyPair(d + "/key.pem", d + "/shop.example.com.csr", 1024);
    EXPECT_EQ(ReadFileOr(elsewhere / "target.pem"), "NOT A KEY");
    EXPECT_EQ(ReadFileOr(elsewhere / "target.csr"), "NOT A CSR");
    EXPECT_FALSE(PathExists(elsewhere / "gone.pem"));
  }
}

// The domain directory sits in a sticky, world-writable parent. Owned by user nobody, it is
// refused. Made by this test user with group or other write permission, it is refused with its
// mode. Nothing is written into it in either case.
TEST_F(Generate, ADomainDirectoryOthersControlIsRefused) {
  TempDir shared;
  ::chmod(shared.path().c_str(), 01777);  // like /tmp: everyone may make entries
  const std::string d = shared / "shop.example.com";
  const std::vector<std::string> args = {"new",     "--no-interactive", "--cn", "shop.example.com",
                                         "--email", "a@b.cd",           "-d",   shared.path()};
  const std::string head =
      summary("shop.example.com", "a@b.cd", 2048) + "Error creating domain directory: \"" + d;

  // Another user prepared the directory and an empty key.pem that everyone may read.
  auto prepared = testing_support::Run(
      {.args = {"-u", "nobody", "--", "sh", "-c", "umask 0 && mkdir \"$0\" && : > \"$0/key.pem\"", d},
       .program = "/usr/sbin/runuser"});
  ASSERT_EQ(prepared.status, 0) << prepared.err;
  // 65534 is the uid the expected message gives for nobody.
  EXPECT_EQ(run(args, {}, 1).out, head + "\" belongs to another user (uid 65534)\n");
  EXPECT_EQ(ReadFileOr(d + "/key.pem"), "");
  EXPECT_EQ(DirNames(d), std::vector<std::string>{"key.pem"});
  std::filesystem::remove_all(d);

  for (mode_t mode : {0777, 0770, 0757}) {
    SCOPED_TRACE(fmt::format("{:o}", mode));
    MakeDirs(d);
    ::chmod(d.c_str(), mode);
    // {:04o} prints the mode with a leading zero, so 0770 is shown as "(mode 0770)".
    EXPECT_EQ(run(args, {}, 1).out,
              head + fmt::format("\" may be written by other users (mode {:04o})\n", mode));
    EXPECT_EQ(DirNames(d), std::vector<std::string>{});
    std::filesystem::remove_all(d);
  }
}

// The summary shows the organisation as all five bytes, "Ac", NUL and "me". The run refuses to
// start openssl and names argument 11: counting req as 1, the subject value after -subj is the
// eleventh argument.
TEST_F(Generate, ANulByteIsNeverCutAwayOnItsWayToTheSystem) {
  // A configuration value edited to hold a NUL byte would reach openssl as a shorter subject.
  WriteFile(conf_, ReadFileOr(conf_) + std::string("O  = Ac\0me\n", 11));
  const std::string d = dir_ + "/shop.example.com";
  auto r =
      run({"new", "--no-interactive", "--cn", "shop.example.com", "--email", "a@b.cd", "--key-size", "1024"},
          {}, 1);
  EXPECT_EQ(r.out, summary("shop.example.com", "a@b.cd", 1024, {.o = std::string("Ac\0me", 5)}) +
                       "Generating CSR and private key... Failed!\n"
                       "Error executing OpenSSL: cannot run \"openssl\": argument 11 holds a NUL byte\n");
  EXPECT_EQ(DirNames(d), std::vector<std::string>{});
}

TEST_F(Generate, AConfigurationFileThatIsNoRegularFileStopsTheRunAtOnce) {
  ASSERT_EQ(::unlink(conf_.c_str()), 0);
  // Opening a FIFO for reading waits for a writer, so a run that handed it to openssl would hang.
  // The 20-second timeout ends such a run, and timed_out would then be true.
  ASSERT_EQ(::mkfifo(conf_.c_str(), 0600), 0);  // openssl would wait on it for ever
  const std::string d = dir_ + "/shop.example.com";
  // Options are built by hand instead of through run(), which takes no timeout.
  RunOptions o;
  o.args = {"new", "--no-interactive", "--cn", "shop.example.com", "--email", "a@b.cd"};
  o.env["HOME"] = home_.path();
  o.timeout_seconds = 20;
  auto r = testing_support::Run(o);
  EXPECT_FALSE(r.timed_out);
  // All five fields print empty, and the error names the configuration path.
  EXPECT_EQ(r.out, summary("shop.example.com", "a@b.cd", 2048, {"", "", "", "", ""}) +
                       "Generating CSR and private key... Failed!\n"
                       "Error executing OpenSSL: open " +
                       conf_ + ": not a regular file\n");
  EXPECT_EQ(DirNames(d), std::vector<std::string>{});
}

// "." and ".." are accepted as common names, so the failure comes when the directory is made and
// the exit status is 1, with or without -d. The first run adds the name to cn.txt and the second
// finds it there. Nothing is created anywhere.
TEST_F(Generate, NameThatIsNoDirectoryNameIsRefused) {
  for (const std::string cn : {".", ".."}) {
    SCOPED_TRACE(cn);
    TempDir out;
    MakeDirs(out / "base");
    // A name of the list like any other: not a refused flag, a failure to make its directory.
    auto r = run({"new", "--no-interactive", "--cn", cn, "--email", "a@b.cd", "--key-size", "1024"}, {}, 1);
    EXPECT_EQ(r.out, summary(cn, "a@b.cd", 1024) + "Error creating domain directory: \"" + cn +
                         "\" is not usable as a directory name\n");
    auto r2 = run({"new", "--no-interactive", "--cn", cn, "--email", "a@b.cd", "-d", out / "base"}, {}, 1);
    EXPECT_EQ(r2.out, summary(cn, "a@b.cd", 2048) + "Error creating domain directory: \"" + cn +
                          "\" is not usable as a directory name\n");
    EXPECT_EQ(DirNames(dir_), (std::vector<std::string>{"cn.txt", "openssl.conf"}));
    EXPECT_EQ(DirNames(home_ / ".config"), std::vector<std::string>{"openssl"});
    EXPECT_EQ(DirNames(out / "base"), std::vector<std::string>{});
    EXPECT_EQ(DirNames(out.path()), std::vector<std::string>{"base"});
    EXPECT_EQ(ReadFileOr(cn_), cn + "\n");  // added once, then found in the list
    // cn.txt is emptied so the second name starts from the same state.
    WriteFile(cn_, "");
  }
}

// cn.txt holding only blank and whitespace lines counts as having no names. Without
// --no-interactive the run stops at once with status 1.
TEST_F(Generate, InteractiveWithoutNamesStops) {
  WriteFile(cn_, "\n   \n");
  EXPECT_EQ(run({"new", "--email", "a@b.cd"}, {}, 1).out,
            "No common names found. Please add entries to cn.txt first.\n");
  EXPECT_EQ(DirNames(dir_), (std::vector<std::string>{"cn.txt", "openssl.conf"}));
}

// The widgets on a pseudo-terminal, the way a user sees them.
class GenerateOnPty : public Generate {
 protected:
  // HOME is the only variable set here; tests add PATH or a timeout when they need them.
  PtyOptions pty(std::vector<std::string> args) {
    PtyOptions o;
    o.args = std::move(args);
    o.env["HOME"] = home_.path();
    return o;
  }
};

// "\x1b[B" is the down-arrow key, and the highlighted item is drawn in green between "\x1b[32m"
// and "\x1b[0m". Output lines end in "\r\n" on the terminal. After the invalid address, typing
// ".com" completes it, so the field keeps what was typed before. cn.txt is unchanged because the
// chosen name is already listed.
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

TEST_F(GenerateOnPty, LineQuestionsAreOnTheScreenBeforeTheAnswerIsRead) {
  // A question without a line feed stays in the line buffer of a terminal unless it is flushed.
  const std::string key = dir_ + "/shop.example.com/key.pem";
  WriteFile(key, "OLD KEY", 0600);
  const struct {
    std::vector<std::string> args;
    std::string question;
    std::string reply;
    int status;
  } rows[] = {
      {{"new", "--cn", "shop.example.com", "--email", "a@b.cd"},
       question(key),
       "Operation cancelled.\r\n",
       1},
      {{"config", "reset"},
       "Are you sure you want to reset the configuration? (y/N): ",
       "Reset cancelled.\r\n",
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args[0]);
    PtyOptions o = pty(row.args);
    o.timeout_seconds = 10;
    PtyProcess p(o);
    // If the question never shows, the row stops here instead of sending an answer.
    const auto shown = p.WaitFor(row.question);
    EXPECT_TRUE(shown);
    if (!shown) continue;
    p.Send("n\r");
    ASSERT_TRUE(p.WaitFor(row.reply));
    EXPECT_EQ(p.Finish().status, row.status);
  }
  EXPECT_EQ(ReadFileOr(key), "OLD KEY");
}

TEST_F(GenerateOnPty, AddNewCNThenTheNameIsListed) {
  WriteFile(cn_, "alpha.example.com\n");
  // Choosing "Add new CN" asks for confirmation and then reads lines until "END". The new name is
  // appended to cn.txt and the list is drawn again from the file.
  PtyProcess p(pty({"new"}));
  ASSERT_TRUE(p.WaitFor("Add new CN"));
  p.Send("\x1b[B");
  ASSERT_TRUE(p.WaitFor("\x1b[32mAdd new CN\x1b[0m"));
  p.Send("\r");
  ASSERT_TRUE(p.WaitFor("Would you like to add new common names? [Y/n]: "));
  p.Send("y\r");
  ASSERT_TRUE(p.WaitFor("Type 'END' on a new line to finish:\r\n"));
  // "\r" is the Enter key on the terminal, so two lines are typed: the name and END.
  p.Send("gamma.example.com\rEND\r");
  ASSERT_TRUE(p.WaitFor("Successfully added new content to '" + cn_ + "'.\r\n"));
  // The list comes again, from the file, cursor on the first item.
  ASSERT_TRUE(p.WaitFor("Select the Common Name (CN)"));
  ASSERT_TRUE(p.WaitFor("\x1b[32malpha.example.com\x1b[0m\r\n    gamma.example.com\r\n    Add new CN\r\n"));
  p.Send("\x1b[B\r");
  ASSERT_TRUE(p.WaitFor("Selected: gamma.example.com\r\n"));
  ASSERT_TRUE(p.WaitFor("Enter the email address"));
  // "\x03" is Ctrl-C. At the email prompt the run exits with status 130 and no signal, having
  // created no domain directory.
  p.Send("\x03");
  ASSERT_TRUE(p.WaitFor("Prompt failed: ^C\r\n"));
  PtyExit e = p.Finish();
  EXPECT_EQ(e.status, 130);  // Ctrl-C at a widget is an answer, not a signal
  EXPECT_EQ(e.signal, 0);
  EXPECT_EQ(ReadFileOr(cn_), "alpha.example.com\ngamma.example.com\n");
  EXPECT_EQ(DirNames(dir_), (std::vector<std::string>{"cn.txt", "openssl.conf"}));
}

TEST_F(GenerateOnPty, ANameWithANulByteMakesNoDirectory) {
  // The length 16 keeps the NUL inside the name.
  WriteFile(cn_, std::string("a\0b.example.com\n", 16));
  PtyProcess p(pty({"new"}));
  ASSERT_TRUE(p.WaitFor("Add new CN"));
  p.Send("\r");
  ASSERT_TRUE(p.WaitFor("Enter the email address"));
  p.Send("a@b.cd\r");
  // The path in the message shows the NUL as "\x00". The run exits 1 and nothing is created.
  ASSERT_TRUE(p.WaitFor("Error creating domain directory: mkdir \"" + dir_ +
                        "/a\\x00b.example.com\": path holds a NUL byte\r\n"));
  EXPECT_EQ(p.Finish().status, 1);
  EXPECT_EQ(DirNames(dir_), (std::vector<std::string>{"cn.txt", "openssl.conf"}));
}

TEST_F(GenerateOnPty, CtrlCWhileOpensslRunsLeavesNoFileBehind) {
  TempDir fake;
  // The fake openssl leaves a marker in HOME and then sleeps, so Ctrl-C arrives while openssl is
  // running.
  WriteFile(fake / "openssl", "#!/bin/sh\necho started > \"$HOME/started\"\nexec sleep 30\n", 0755);
  const std::string d = dir_ + "/shop.example.com";
  WriteFile(d + "/key.pem", "OLD KEY", 0600);
  PtyOptions o = pty({"new", "--no-interactive", "--cn", "shop.example.com", "--email", "a@b.cd"});
  o.env["PATH"] = fake.path() + ":/usr/bin:/bin";
  PtyProcess p(o);
  ASSERT_TRUE(p.WaitFor("Generating CSR and private key..."));
  // Up to 100 waits of 50 ms, 5 seconds in all, for the marker to appear.
  for (int i = 0; i < 100 && !PathExists(home_ / "started"); ++i) ::usleep(50000);
  p.Send("\x03");
  ASSERT_TRUE(p.WaitFor(" Failed!\r\nError executing OpenSSL: signal: Interrupt\r\n"));
  PtyExit e = p.Finish();
  // The old key stays and no temporary file is left.
  EXPECT_EQ(e.status, 130);  // reported, and ended as Ctrl-C ends a run
  EXPECT_EQ(e.signal, 0);
  EXPECT_EQ(ReadFileOr(d + "/key.pem"), "OLD KEY");
  EXPECT_EQ(DirNames(d), std::vector<std::string>{"key.pem"});
}

// SIGTERM or SIGHUP sent to keyferry alone, as a service manager or a closed terminal sends it:
// openssl is stopped, its files go, and keyferry then ends by the signal.
TEST_F(GenerateOnPty, SigtermAndSighupWhileOpensslRunsLeaveNoFileBehind) {
  TempDir fake;
  // The script records its pid and writes "KEY" into its temporary key path, so there is a file to
  // remove once the run is stopped.
  WriteFile(fake / "openssl",
            "#!/bin/sh\necho $$ > \"$HOME/openssl.pid\"\nfor a; do case $a in */.key.pem.tmp-*) echo KEY > "
            "\"$a\";; "
            "esac; done\nexec sleep 30\n",
            0755);
  const std::string d = dir_ + "/shop.example.com";
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    std::filesystem::remove_all(d);
    ::unlink((home_ / "openssl.pid").c_str());
    WriteFile(d + "/key.pem", "OLD KEY", 0600);
    PtyOptions o = pty({"new", "--no-interactive", "--cn", "shop.example.com", "--email", "a@b.cd"});
    o.env["PATH"] = fake.path() + ":/usr/bin:/bin";
    PtyProcess p(o);
    ASSERT_TRUE(p.WaitFor("Generating CSR and private key..."));
    for (int i = 0; i < 100 && ReadFileOr(home_ / "openssl.pid", "").empty(); ++i) ::usleep(50000);
    // If the file never appears, the default "0" gives a pid of 0 and the ASSERT below fails.
    const pid_t openssl_pid = std::atoi(ReadFileOr(home_ / "openssl.pid", "0").c_str());
    ASSERT_GT(openssl_pid, 0);
    // Only keyferry receives the signal, and the run is expected to end by that same signal.
    p.Kill(sig);
    PtyExit e = p.Finish();
    EXPECT_EQ(e.signal, sig);
    EXPECT_NE(p.Output().find(std::string(" Failed!\r\nError executing OpenSSL: signal: ") + strsignal(sig) +
                              "\r\n"),
              std::string::npos)
        << p.Output();
    // kill with signal 0 returns -1 once no process has that pid.
    EXPECT_EQ(::kill(openssl_pid, 0), -1) << "openssl still runs";
    EXPECT_EQ(ReadFileOr(d + "/key.pem"), "OLD KEY");
    EXPECT_EQ(DirNames(d), std::vector<std::string>{"key.pem"});
  }
}

// SIGKILL leaves openssl's files behind; the next run in that domain directory removes those of
// runs that are gone, and only those.
TEST_F(GenerateOnPty, ALaterRunRemovesTheFilesARunThatWasKilledLeft) {
  TempDir fake;
  // The pid last: once it is there, so is the key.
  WriteFile(fake / "openssl",
            "#!/bin/sh\nfor a; do case $a in */.key.pem.tmp-*) echo KEY > \"$a\";; esac; done\n"
            "echo $$ > \"$HOME/openssl.pid\"\nexec sleep 30\n",
            0755);
  const std::string d = dir_ + "/shop.example.com";
  PtyOptions o = pty({"new", "--no-interactive", "--cn", "shop.example.com", "--email", "a@b.cd"});
  o.env["PATH"] = fake.path() + ":/usr/bin:/bin";
  {
    PtyProcess p(o);
    ASSERT_TRUE(p.WaitFor("Generating CSR and private key..."));
    for (int i = 0; i < 100 && ReadFileOr(home_ / "openssl.pid", "").empty(); ++i) ::usleep(50000);
    ASSERT_NE(ReadFileOr(home_ / "openssl.pid", ""), "");
    // The whole run at once (keyferry, its helper and openssl), so that none of them hears of it:
    // keyferry, which leads the terminal's session here, would hang it up as it dies, and the
    // helper might clean up on the hang-up before its own SIGKILL comes.
    ::kill(-p.pid(), SIGKILL);
    EXPECT_EQ(p.Finish().signal, SIGKILL);
  }
  std::vector<std::string> left = DirNames(d);
  // Two files remain, and the key's name sorts before the CSR's because "k" comes before "s".
  ASSERT_EQ(left.size(), 2u) << testing::PrintToString(left);
  EXPECT_TRUE(left[0].starts_with(".key.pem.tmp-")) << left[0];
  EXPECT_TRUE(left[1].starts_with(".shop.example.com.csr.tmp-")) << left[1];
  EXPECT_EQ(ReadFileOr(d + "/" + left[0]), "KEY\n");
  // The files are named after the helper, whose end init takes note of in its own time.
  const pid_t helper = std::atoi(left[0].substr(std::strlen(".key.pem.tmp-")).c_str());
  ASSERT_GT(helper, 0);
  // Up to 200 waits of 50 ms, 10 seconds in all, for the helper's pid to be gone.
  for (int i = 0; i < 200 && ::kill(helper, 0) == 0; ++i) ::usleep(50000);
  // One of a run that still goes on (this test), and names that are none of openssl's files.
  const std::string running = fmt::format(".key.pem.tmp-{}-0", ::getpid());
  for (const std::string& other :
       {running, std::string(".cert.pem.tmp-1-0"), std::string(".key.pem.tmp-x-0")}) {
    WriteFile(d + "/" + other, "");
  }

  // The new run exits 0 and prints kDone with nothing kept, since the killed run never installed a
  // key.
  auto r =
      run({"new", "--no-interactive", "--cn", "shop.example.com", "--email", "a@b.cd", "--key-size", "1024"});
  EXPECT_EQ(r.out, summary("shop.example.com", "a@b.cd", 1024) + kDone + result(d, "shop.example.com"));
  // The two files of the killed run are gone, and the three files written above are all still
  // there.
  EXPECT_EQ(DirNames(d), (std::vector<std::string>{".cert.pem.tmp-1-0", running, ".key.pem.tmp-x-0", "ca.pem",
                                                   "cert.pem", "key.pem", "shop.example.com.csr"}));
}

// A name edited into cn.txt with an escape sequence is shown escaped in the list and after it.
TEST_F(GenerateOnPty, ANameWithAnEscapeSequenceIsShownEscaped) {
  // The name holds a screen-clear sequence and a title sequence ended by BEL. It is shown with
  // "\x1b" and "\a" escapes, and the raw sequences never reach the terminal.
  WriteFile(cn_, "evil\x1b[2J\x1b]0;owned\x07.example.com\n");
  PtyProcess p(pty({"new"}));
  const std::string shown = "evil\\x1b[2J\\x1b]0;owned\\a.example.com";
  ASSERT_TRUE(p.WaitFor(shown));
  p.Send("\r");
  ASSERT_TRUE(p.WaitFor("Selected: " + shown + "\r\n"));
  ASSERT_TRUE(p.WaitFor("Enter the email address"));
  p.Send("\x03");
  ASSERT_TRUE(p.WaitFor("Prompt failed: ^C\r\n"));
  EXPECT_EQ(p.Finish().status, 130);
  EXPECT_EQ(p.Output().find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(p.Output().find("\x1b]0;"), std::string::npos);
}

TEST_F(GenerateOnPty, CtrlCInTheListStops) {
  WriteFile(cn_, "alpha.example.com\n");
  PtyProcess p(pty({"new"}));
  ASSERT_TRUE(p.WaitFor("Add new CN"));
  // Ctrl-C in the list ends the run with status 130 and no signal, before the summary and before
  // anything is written.
  p.Send("\x03");
  ASSERT_TRUE(p.WaitFor("Prompt failed: ^C\r\n"));
  PtyExit e = p.Finish();
  EXPECT_EQ(e.status, 130);
  EXPECT_EQ(e.signal, 0);
  EXPECT_EQ(p.Output().find("Generating"), std::string::npos);
  EXPECT_EQ(DirNames(dir_), (std::vector<std::string>{"cn.txt", "openssl.conf"}));
}

}  // namespace
