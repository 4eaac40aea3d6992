// `keyferry status` through the binary with a temporary HOME: real certificates from a throwaway
// CA, deployment records as deploy writes them, and real nginx servers for --check.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/helper/records.h"
#include "support/cli_run.h"
#include "support/deploy_fixture.h"
#include "support/harness.h"
#include "support/pty.h"

using namespace testing_support;

namespace {

// Seconds in one day; Issue takes its validity bounds as offsets in seconds from now, so every
// period below is written as a multiple of this.
constexpr std::time_t kDay = 24 * 60 * 60;

// Only trailing newlines are removed, so the output of an openssl command can be cut and compared;
// an empty string stays empty.
std::string chomp(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Ca::Issue fills every field: key, cert and csr are PEM text written into domain directories, cn
// feeds Block, and fingerprint and not_after go into deployment records as the deployed
// certificate's identity.
struct Issued {
  std::string key, cert, csr;
  std::string cn;
  std::string fingerprint;  // "AB:CD:..."
  std::string expires;      // "2027-03-17 16:13:20 UTC"
  std::int64_t not_after = 0;
};

// A throwaway CA that signs EC keys for any validity period.
class Ca {
 public:
  // The config is written before the first openssl call. The CA is a self-signed P-256 certificate
  // valid for 400 days, and its key and certificate live in dir_, so they are removed when this
  // object is destroyed.
  Ca() {
    WriteCaConfig(dir_.path());
    Openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             dir_ / "ca.key", "-out", dir_ / "ca.pem", "-subj", "/CN=keyferry status test CA", "-days", "400"});
  }
  // Reads the file on every call. The text goes into each domain's ca.pem and into the files nginx
  // serves.
  std::string Pem() const { return ReadFileOr(dir_ / "ca.pem"); }

  // A new key, its CSR for `cn` (with www.`cn` as a second name), and the certificate valid from
  // now plus `start` to now plus `end` (seconds).
  Issued Issue(const std::string& cn, std::time_t start, std::time_t end) const {
    // Every call reuses the names k.pem, r.csr and c.pem, so each issue overwrites the last one's
    // files. All three are read into the returned Issued before the next call can replace them.
    Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", dir_ / "k.pem"});
    Openssl({"req", "-new", "-key", dir_ / "k.pem", "-out", dir_ / "r.csr", "-subj", "/CN=" + cn, "-addext",
             "subjectAltName=DNS:" + cn + ",DNS:www." + cn});
    Openssl({"ca", "-batch", "-config", dir_ / "ca.cnf", "-cert", dir_ / "ca.pem", "-keyfile", dir_ / "ca.key",
             "-in", dir_ / "r.csr", "-out", dir_ / "c.pem", "-notext", "-startdate", CaDate(start), "-enddate",
             CaDate(end)});
    Issued i{ReadFileOr(dir_ / "k.pem"), ReadFileOr(dir_ / "c.pem"), ReadFileOr(dir_ / "r.csr"), cn};
    // openssl prints a label, then '=', then the colon-separated hex digest; only the text after
    // the first '=' is kept.
    i.fingerprint = chomp(Openssl({"x509", "-in", dir_ / "c.pem", "-noout", "-fingerprint", "-sha256"}));
    i.fingerprint = i.fingerprint.substr(i.fingerprint.find('=') + 1);
    std::string end_date =
        chomp(Openssl({"x509", "-in", dir_ / "c.pem", "-noout", "-enddate", "-dateopt", "iso_8601"}));
    // For example, a line ending in "2027-03-17 16:13:20Z" becomes that date with its trailing Z
    // still attached.
    end_date = end_date.substr(end_date.find('=') + 1);  // "2027-03-17 16:13:20Z"
    // Dropping the Z and appending " UTC" gives "2027-03-17 16:13:20 UTC", the form status prints
    // after "Expires:".
    i.expires = end_date.substr(0, end_date.size() - 1) + " UTC";
    // The format includes the literal Z, and timegm reads the broken-down time as UTC, so
    // not_after is epoch seconds whatever the local time zone is.
    struct tm tm {};
    ::strptime(end_date.c_str(), "%Y-%m-%d %H:%M:%SZ", &tm);
    i.not_after = ::timegm(&tm);
    return i;
  }

 private:
  TempDir dir_;
};

// "2026-12-01 10:00:00 UTC" of a record time.
std::string shown(const std::string& iso) {
  std::string s = iso;
  s[10] = ' ';
  s.pop_back();
  return s + " UTC";
}

// Certificates are issued once per suite in static members because each one costs several openssl
// runs. HOME is a new temporary directory for every test, so no test sees another test's domain
// directories.
class Status : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = std::make_unique<Ca>();
    // Half a day more or less than whole days, so the days left stay the same while the suite runs.
    current_ = std::make_unique<Issued>(ca_->Issue("shop.example.com", -kDay, 90 * kDay + kDay / 2));
    // older_ has the same common name as current_ but a different key and fingerprint, so a record
    // of it reads as outdated against shop's cert.pem. expiring_ yields "10 days left", and
    // expired_ yields "expired 3 days ago", or -3 in JSON.
    older_ = std::make_unique<Issued>(ca_->Issue("shop.example.com", -30 * kDay, 60 * kDay + kDay / 2));
    expiring_ = std::make_unique<Issued>(ca_->Issue("soon.example.com", -80 * kDay, 10 * kDay + kDay / 2));
    expired_ = std::make_unique<Issued>(ca_->Issue("old.example.com", -90 * kDay, -3 * kDay - kDay / 2));
  }
  static void TearDownTestSuite() {
    // Resetting ca_ destroys its TempDir together with the CA key.
    ca_.reset();
    current_.reset();
    older_.reset();
    expiring_.reset();
    expired_.reset();
  }

  // Each test starts from the seeded configuration in its own HOME.
  void SetUp() override { SeedConfig(home_.path()); }

  // This is the directory status searches; its error messages name it as ~/.config/openssl/.
  std::string dir(const std::string& name) const { return home_.path() + "/.config/openssl/" + name; }

  // A domain directory as `new` and the signed certificate leave it: the CSR a minute older than
  // the certificate.
  void Put(const std::string& name, const Issued& cert, const std::string& key) const {
    // The key is a separate parameter so that a certificate can be paired with another
    // certificate's key, as the mismatch directory is.
    MakeDirs(dir(name));
    WriteFile(dir(name) + "/" + name + ".csr", cert.csr);
    WriteFile(dir(name) + "/key.pem", key, 0600);
    WriteFile(dir(name) + "/cert.pem", cert.cert);
    WriteFile(dir(name) + "/ca.pem", ca_->Pem());
    // The CSR's access and modification times are set 60 seconds back so that status reports it as
    // older than the certificate. ASSERT_EQ in a void function returns only from Put.
    const std::time_t t = std::time(nullptr);
    const timespec csr_time[2] = {{t - 60, 0}, {t - 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir(name) + "/" + name + ".csr").c_str(), csr_time, 0), 0);
  }

  // A line of deployments.txt as deploy writes it.
  static std::string Record(const std::string& time, const std::string& host, const Issued& deployed,
                            int tls_port = 443, const std::string& address = "203.0.113.10") {
    // Only time, host, address, tls_port and the deployed certificate vary; user, ssh port, server
    // and remote paths are fixed. The time must parse, because the optional is dereferenced. The
    // trailing newline lets records be concatenated into a file.
    return internal::FormatRecord({.time = *internal::ParseIsoTime(time),
                                   .host = host,
                                   .user = "deploy",
                                   .address = address,
                                   .port = "22",
                                   .server = "nginx",
                                   .remote = {"/etc/nginx/ssl/ca.pem", "/etc/nginx/ssl/shop.crt",
                                              "/etc/nginx/ssl/shop.key"},
                                   .tls_port = tls_port,
                                   .sha256 = deployed.fingerprint,
                                   .expires = deployed.not_after}) +
           "\n";
  }

  RunResult Run(std::vector<std::string> args) const {
    // Every run is the status subcommand under this test's HOME.
    args.insert(args.begin(), "status");
    return RunKeyferry(home_.path(), std::move(args));
  }

  // The five directories of the overview: current with records, expiring, expired, a key of
  // another pair, and a key with its CSR waiting.
  void PutOverview() const {
    Put("shop.example.com", *current_, current_->key);
    WriteFile(dir("shop.example.com") + "/deployments.txt",
              Record("2026-12-01T10:00:00Z", "web1", *older_) + Record("2026-12-02T10:00:00Z", "web2", *older_) +
                  "2026-12-03T10:00:00Z host=web3 address=deploy@10.0.0.3:22\n" +
                  Record("2026-12-04T10:00:00Z", "web1", *current_));
    Put("soon.example.com", *expiring_, expiring_->key);
    Put("old.example.com", *expired_, expired_->key);
    // current_'s certificate with older_'s key, for "does not match the certificate".
    Put("mismatch.example.com", *current_, older_->key);
    // A key and a CSR with empty cert.pem and ca.pem are expected to show as "No certificate yet"
    // and "waiting for signing".
    MakeDirs(dir("new.example.com"));
    WriteFile(dir("new.example.com") + "/key.pem", current_->key, 0600);
    WriteFile(dir("new.example.com") + "/new.example.com.csr", current_->csr);
    WriteFile(dir("new.example.com") + "/cert.pem", "");
    WriteFile(dir("new.example.com") + "/ca.pem", "");
    // Neither a certificate, a key nor a CSR: no domain directory.
    MakeDirs(dir("notes"));
    // With only ca.pem present, the ExitStatuses table expects "notes" to be refused as a name.
    WriteFile(dir("notes") + "/ca.pem", ca_->Pem());
  }

  static std::string Block(const std::string& name, const Issued& c, const std::string& days,
                           const std::string& key = "matches the certificate") {
    return fmt::format(
        "{0}\n"
        "  Common name: {1}\n"
        "  Names: DNS:{1}, DNS:www.{1}\n"
        "  Issuer: CN = keyferry status test CA\n"
        "  Expires: {2} ({3})\n"
        "  Key: {4}\n"
        "  CSR: older than the certificate\n",
        name, c.cn, c.expires, days, key);
  }

  // Declared inline so the static members need no definition outside the class.
  static inline std::unique_ptr<Ca> ca_;
  static inline std::unique_ptr<Issued> current_, older_, expiring_, expired_;
  TempDir home_;
};

TEST_F(Status, ShowsEveryDomainDirectory) {
  PutOverview();
  RunResult r = Run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  const std::string records = dir("shop.example.com") + "/deployments.txt";
  // The blocks come in name order, and notes is absent. The skipped-line warning goes to standard
  // output, just before shop's block.
  EXPECT_EQ(r.out,
            Block("mismatch.example.com", *current_, "90 days left", "does not match the certificate") +
                "  Deployments: none recorded\n"
                "\n"
                "new.example.com\n"
                "  No certificate yet\n"
                "  Key: present\n"
                "  CSR: waiting for signing\n"
                "  Deployments: none recorded\n"
                "\n" +
                Block("old.example.com", *expired_, "expired 3 days ago") +
                "  Deployments: none recorded\n"
                "\n"
                "Warning: Skipping line 3 of " + records + ": no server=\n" +
                Block("shop.example.com", *current_, "90 days left") +
                "  Deployed to web1 (deploy@203.0.113.10:22, nginx) on " + shown("2026-12-04T10:00:00Z") +
                ": current\n"
                "  Deployed to web2 (deploy@203.0.113.10:22, nginx) on " + shown("2026-12-02T10:00:00Z") +
                ": outdated (the certificate deployed expires " + older_->expires + ")\n"
                "\n" +
                Block("soon.example.com", *expiring_, "10 days left") + "  Deployments: none recorded\n");

  // DOMAIN names pick directories, each once, in order; a common name finds its directory.
  Put("_.example.com", *current_, current_->key);
  // The output follows directory order, not argument order: soon.example.com, named first and
  // twice, prints once and after _.example.com. The argument *.example.com selects the directory
  // _.example.com.
  r = Run({"soon.example.com", "*.example.com", "soon.example.com"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, Block("_.example.com", *current_, "90 days left") +
                       "  Deployments: none recorded\n\n" + Block("soon.example.com", *expiring_, "10 days left") +
                       "  Deployments: none recorded\n");
}

TEST_F(Status, JsonIsOneDocumentForScripts) {
  PutOverview();
  // A name that would break a document or a terminal.
  Put("evil\x1b\"\n\xff.example.com", *current_, current_->key);
  RunResult r = Run({"--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The raw escape byte must not reach the output, even inside the JSON string.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  RunOptions o;
  o.program = "/usr/bin/python3";
  o.args = {"-c", R"(import json, sys
d = json.load(sys.stdin)
print(sorted(d), d["errors"], [w.split(": ")[-1] for w in d["warnings"]])
for x in d["domains"]:
    c = x["certificate"]
    print(repr(x["name"]), x["key"], x["csr"], x["certificate_error"],
          c and (c["common_name"], c["names"], c["days_left"], c["expired"], c["issuer"], c["sha256"][:8]),
          [(h["host"], h["state"], h["deployed"], h["tls_port"]) for h in x["deployments"]])
)"};
  o.stdin_data = r.out;
  // The namespace qualifier is needed because, inside the fixture, an unqualified Run finds the
  // member Run that prepends "status".
  RunResult py = testing_support::Run(o);
  ASSERT_EQ(py.status, 0) << py.err << r.out;
  const std::string shop = fmt::format("('shop.example.com', ['DNS:shop.example.com', 'DNS:www.shop.example.com'], 90, "
                                       "False, 'CN = keyferry status test CA', '{}')",
                                       current_->fingerprint.substr(0, 8));
  // The 0xff byte is expected back as the replacement character. Every directory with a
  // certificate reports its CSR as older, and deployments keep only shop's web1 as current and
  // web2 as outdated, with their record times and the default port 443.
  EXPECT_EQ(py.out,
            "['domains', 'errors', 'time', 'warnings'] [] ['no server=']\n"
            "'evil\\x1b\"\\n�.example.com' match older None " + shop + " []\n"
            "'mismatch.example.com' mismatch older None " + shop + " []\n"
            "'new.example.com' present waiting None None []\n"
            "'old.example.com' match older None ('old.example.com', ['DNS:old.example.com', "
            "'DNS:www.old.example.com'], -3, True, 'CN = keyferry status test CA', '" +
                expired_->fingerprint.substr(0, 8) + "') []\n"
            "'shop.example.com' match older None " + shop +
                " [('web1', 'current', '2026-12-04T10:00:00Z', 443), ('web2', 'outdated', '2026-12-02T10:00:00Z', "
                "443)]\n"
            "'soon.example.com' match older None ('soon.example.com', ['DNS:soon.example.com', "
            "'DNS:www.soon.example.com'], 10, False, 'CN = keyferry status test CA', '" +
                expiring_->fingerprint.substr(0, 8) + "') []\n");

  // A name without a directory is an error inside the document.
  r = Run({"--json", "nosuch.example.com"});
  // An unknown name still yields a parseable document, with an empty domains list and exit status
  // 1.
  EXPECT_EQ(r.status, 1);
  o.args = {"-c", "import json, sys; d = json.load(sys.stdin); print(d['domains'], d['errors'])"};
  o.stdin_data = r.out;
  py = testing_support::Run(o);
  EXPECT_EQ(py.out, "[] [\"No certificate directory found for 'nosuch.example.com' in ~/.config/openssl/\"]\n")
      << py.err;
}

// The expected statuses are 0 when all is well, 1 for an unknown name or a certificate within
// --expiring days, and 2 for an invalid option.
TEST_F(Status, ExitStatuses) {
  PutOverview();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // the whole output where it is short, else ""
  };
  // soon has 10 days left, so --expiring 10 gives 0 and --expiring 11 gives 1; shop has 90, so
  // --expiring 91 gives 1. An expired certificate fails even --expiring 0. With no names given,
  // --expiring 30 covers soon and old, so it gives 1. A relative path is not accepted as a name.
  const Case cases[] = {
      {{"soon.example.com", "shop.example.com"}, 0, ""},
      {{"--expiring", "30", "shop.example.com"}, 0, ""},
      {{"--expiring", "30", "soon.example.com"}, 1, ""},
      {{"--expiring", "10", "soon.example.com"}, 0, ""},
      {{"--expiring", "11", "soon.example.com"}, 1, ""},
      {{"--expiring", "91", "shop.example.com"}, 1, ""},
      {{"--expiring", "0", "old.example.com"}, 1, ""},
      {{"--expiring", "0", "shop.example.com", "soon.example.com"}, 0, ""},
      {{"--expiring", "30"}, 1, ""},
      {{"--expiring", "30", "new.example.com"}, 0, ""},  // no certificate yet: nothing expires
      {{"--json", "--expiring", "30", "soon.example.com"}, 1, ""},
      {{"nosuch.example.com"}, 1, "No certificate directory found for 'nosuch.example.com' in ~/.config/openssl/\n"},
      {{"notes"}, 1, "No certificate directory found for 'notes' in ~/.config/openssl/\n"},
      {{"../openssl/shop.example.com"}, 1,
       "No certificate directory found for '../openssl/shop.example.com' in ~/.config/openssl/\n"},
      {{"--jobs", "0"}, 2, "Invalid --jobs 0: give a number from 1 to 64\n"},
      {{"--jobs", "65", "--check"}, 2, "Invalid --jobs 65: give a number from 1 to 64\n"},
      {{"--expiring", "-2"}, 2, "Invalid --expiring -2: give a number of days from 0 to 36500\n"},
      {{"--expiring", "36501"}, 2, "Invalid --expiring 36501: give a number of days from 0 to 36500\n"},
      {{"--tls-port", "65536"}, 2, "Invalid --tls-port 65536: give a port from 1 to 65535\n"},
  };
  // SCOPED_TRACE labels any failure with the arguments of its case.
  for (const Case& c : cases) {
    SCOPED_TRACE(BracketWords(c.args));
    RunResult r = Run(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out);
    }
  }
  // The parser's own refusal of a value that is no number.
  RunResult r = Run({"--expiring", "soon"});
  EXPECT_EQ(r.status, 2);
  // Only the status and a non-empty standard error are checked, because the message comes from the
  // argument parser.
  EXPECT_NE(r.err, "");

  // A missing name is said after the others are shown.
  r = Run({"nosuch.example.com", "new.example.com"});
  EXPECT_EQ(r.status, 1);
  // The error for the unknown name goes to standard output and follows new's block, and the run
  // still exits 1.
  EXPECT_EQ(r.out,
            "new.example.com\n"
            "  No certificate yet\n"
            "  Key: present\n"
            "  CSR: waiting for signing\n"
            "  Deployments: none recorded\n"
            "\n"
            "No certificate directory found for 'nosuch.example.com' in ~/.config/openssl/\n");
}

TEST_F(Status, NothingToShowIsDone) {
  // HOME holds only the seeded configuration, which counts as success with a hint.
  RunResult r = Run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "No certificate directories found in ~/.config/openssl/\n"
            "Please generate certificates first using 'keyferry new'\n");
  r = Run({"--json"});
  EXPECT_EQ(r.status, 0);
  // JSON output still contains the domains key, with an empty list.
  EXPECT_NE(r.out.find("\"domains\": []"), std::string::npos) << r.out;
}

// Colour on a terminal only, and not for NO_COLOR or a dumb terminal.
TEST_F(Status, ExpiryIsColouredOnlyOnATerminal) {
  PutOverview();
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> unset;
    bool coloured;
  };
  // The cases expect colour with TERM unset and with TERM=xterm, and none for NO_COLOR or
  // TERM=dumb.
  const Case cases[] = {
      {"terminal", {{"TERM", "xterm"}}, {"NO_COLOR"}, true},
      {"no TERM", {}, {"NO_COLOR", "TERM"}, true},
      {"NO_COLOR", {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, {}, false},
      {"dumb terminal", {{"TERM", "dumb"}}, {"NO_COLOR"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PtyOptions o;
    o.args = {"status", "soon.example.com", "old.example.com", "shop.example.com"};
    o.env = c.env;
    // HOME is set after the case's environment is copied, so it points at this test's directory in
    // every case.
    o.env["HOME"] = home_.path();
    o.unset_env = c.unset;
    PtyProcess p(o);
    PtyExit end = p.Finish();
    EXPECT_EQ(end.status, 0);
    const std::string& out = p.Output();
    EXPECT_NE(out.find("soon.example.com"), std::string::npos) << out;
    if (c.coloured) {
      // Expiring is shown in yellow (33) and expired in red (31), each followed by a reset.
      EXPECT_NE(out.find("Expires: \x1b[33m" + expiring_->expires + " (10 days left)\x1b[0m"), std::string::npos) << out;
      EXPECT_NE(out.find("Expires: \x1b[31m" + expired_->expires + " (expired 3 days ago)\x1b[0m"), std::string::npos)
          << out;
      // The current certificate's line is plain and ends in \r\n, which is how the terminal's
      // output processing shows a newline.
      EXPECT_NE(out.find("Expires: " + current_->expires + " (90 days left)\r\n"), std::string::npos) << out;
    } else {
      EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    }
  }
  // Never in JSON.
  PtyOptions o;
  o.args = {"status", "--json"};
  o.env = {{"HOME", home_.path()}, {"TERM", "xterm"}};
  o.unset_env = {"NO_COLOR"};
  PtyProcess p(o);
  EXPECT_EQ(p.Finish().status, 0);
  EXPECT_EQ(p.Output().find('\x1b'), std::string::npos);
}

// --check against real nginx servers: one serves cert.pem, one an older certificate, and one
// port has nothing behind it.
TEST_F(Status, CheckAsksEachHostWhatItServes) {
  // The test is skipped rather than failed when no nginx binary is present.
  if (!PathExists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
  Put("shop.example.com", *current_, current_->key);
  // The served files sit outside HOME, so status never sees them as a domain directory.
  TempDir served;
  WriteFile(served / "current.crt", current_->cert);
  WriteFile(served / "current.key", current_->key, 0600);
  WriteFile(served / "older.crt", older_->cert);
  WriteFile(served / "older.key", older_->key, 0600);
  WriteFile(served / "ca.pem", ca_->Pem());
  Nginx serving_current({served / "ca.pem", served / "current.crt", served / "current.key"});
  Nginx serving_older({served / "ca.pem", served / "older.crt", served / "older.key"});
  serving_current.Start();
  serving_older.Start();
  // Nothing listens on this port, so connecting to it is expected to be refused.
  const int closed = FreeLoopbackPort();
  const int a = serving_current.port(), b = serving_older.port();
  // All three records claim current_ was deployed, so the record state reads current for each;
  // only --check can show what the ports really serve.
  WriteFile(dir("shop.example.com") + "/deployments.txt",
            Record("2026-12-01T10:00:00Z", "web1", *current_, a, "127.0.0.1") +
                Record("2026-12-02T10:00:00Z", "web2", *current_, b, "127.0.0.1") +
                Record("2026-12-03T10:00:00Z", "web3", *current_, closed, "127.0.0.1"));
  const std::string head = Block("shop.example.com", *current_, "90 days left");
  auto host = [](const std::string& alias, const std::string& iso) {
    return "  Deployed to " + alias + " (deploy@127.0.0.1:22, nginx) on " + shown(iso) + ": current\n";
  };

  // Both 4 workers and 1 worker must print the same text in record order. Status 1 comes from the
  // outdated and unreachable checks.
  for (const char* jobs : {"4", "1"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    RunResult r = Run({"--check", "--jobs", jobs});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, head + host("web1", "2026-12-01T10:00:00Z") + fmt::format("    Check 127.0.0.1:{}: current\n", a) +
                         host("web2", "2026-12-02T10:00:00Z") +
                         fmt::format("    Check 127.0.0.1:{}: outdated, serves CN = shop.example.com (SHA-256 {}, "
                                     "expires {})\n",
                                     b, older_->fingerprint, older_->expires) +
                         host("web3", "2026-12-03T10:00:00Z") +
                         fmt::format("    Check 127.0.0.1:{0}: unreachable: dial tcp 127.0.0.1:{0}: connection refused\n",
                                     closed));
  }

  // --tls-port checks every host on that port instead of the recorded one, --tls-host on that host.
  RunResult r = Run({"--check", "--tls-port", std::to_string(a)});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, head + host("web1", "2026-12-01T10:00:00Z") + fmt::format("    Check 127.0.0.1:{}: current\n", a) +
                       host("web2", "2026-12-02T10:00:00Z") + fmt::format("    Check 127.0.0.1:{}: current\n", a) +
                       host("web3", "2026-12-03T10:00:00Z") + fmt::format("    Check 127.0.0.1:{}: current\n", a));
  r = Run({"--check", "--tls-host", "127.0.0.2", "--tls-port", std::to_string(a), "--json"});
  EXPECT_EQ(r.status, 1);
  RunOptions o;
  o.program = "/usr/bin/python3";
  o.args = {"-c", R"(import json, sys
for h in json.load(sys.stdin)["domains"][0]["deployments"]:
    c = h["check"]
    print(h["host"], c["endpoint"], c["state"], c["served"], c["error"])
)"};
  o.stdin_data = r.out;
  RunResult py = testing_support::Run(o);
  const std::string refused = fmt::format("127.0.0.2:{0} unreachable None dial tcp 127.0.0.2:{0}: connection refused", a);
  EXPECT_EQ(py.out, "web1 " + refused + "\nweb2 " + refused + "\nweb3 " + refused + "\n") << py.err << r.out;

  // Without --check nothing is asked.
  r = Run({});
  // Without --check no "Check " line appears.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find("Check "), std::string::npos);
}

}  // namespace
