// One run for many hosts: the plan confirmed once, each host deployed in a process of its own
// with its lines under its name, a results table, the settings recorded by earlier runs, and the
// dry run that changes nothing. The hosts are real sshd instances on loopback ports, one of them
// down and one with a host key that changed.
#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/helper/records.h"
#include "support/deploy_fixture.h"
#include "support/pty.h"
#include "internal/helper/remote_script.h"

namespace {

using testing::AllOf;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using namespace testing_support;

class DeployHostsTest : public DeployTest {
 protected:
  void SetUp() override {
    DeployTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(NewDomain());
    SignDomain(*ca_, "4001");
    Tool("nginx", "echo 'nginx: configuration file test is successful'");
    Tool("systemctl", "exit 0");
    AddHost("web", server_->port());
  }

  // A host of the SSH configuration on `port`, with remote files of its own under remote_/alias.
  void AddHost(const std::string& alias, int port) {
    AppendSshConfig(home_.path(), SshConfigBlock(alias, "127.0.0.1", port, CurrentUser(), key_->path));
    hosts_[alias] = {port, remoteFilesUnder(remote_ / alias)};
  }
  // Another sshd with the remote tools, known to the client under its own key.
  void AddServer(const std::string& alias) {
    std::string error;
    auto s = Sshd::Start({.path = remotePath()}, &error);
    ASSERT_TRUE(s) << error;
    s->Authorize(*key_);
    AppendFile(home_ / ".ssh/known_hosts", s->KnownHostsLine());
    AddHost(alias, s->port());
    extra_.push_back(std::move(s));
  }
  // A server whose host key is not the one the client knows for it.
  void AddRekeyedServer(const std::string& alias) {
    std::string error;
    auto s = Sshd::Start({.path = remotePath()}, &error);
    ASSERT_TRUE(s) << error;
    s->Authorize(*key_);
    AppendFile(home_ / ".ssh/known_hosts", fmt::format("[127.0.0.1]:{} {}\n", s->port(), server_->hostKey()));
    AddHost(alias, s->port());
    extra_.push_back(std::move(s));
  }
  static void AppendFile(const std::string& path, const std::string& text) {
    WriteFile(path, ReadFileOr(path, "") + text);
  }

  // A deployment of the domain to `alias` as an earlier run would have recorded it.
  internal::DeployRecord RecordOf(const std::string& alias, const std::string& server = "nginx") const {
    const RemoteFiles& f = hosts_.at(alias).files;
    return {.time = 1797000000,
            .host = alias,
            .user = CurrentUser(),
            .address = "127.0.0.1",
            .port = std::to_string(hosts_.at(alias).port),
            .server = server,
            .remote = {f.ca, f.crt, f.key},
            .tls_port = 443,
            .sha256 = "AB:CD",
            .expires = 1800000000};
  }
  std::string recordFile() const { return domainDir() + "/deployments.txt"; }
  void Record(const std::vector<std::string>& aliases) const {
    std::string text;
    for (const std::string& a : aliases) text += internal::FormatRecord(RecordOf(a)) + "\n";
    WriteFile(recordFile(), ReadFileOr(recordFile(), "") + text);
  }

  // "AB:CD:..." as openssl tells it.
  static std::string FingerprintOf(const std::string& cert) {
    std::string fp = mustRun("/usr/bin/openssl", {"x509", "-noout", "-fingerprint", "-sha256", "-in", cert});
    fp = fp.substr(fp.find('=') + 1);
    while (!fp.empty() && fp.back() == '\n') fp.pop_back();
    return fp;
  }

  bool HoldsDomainFiles(const std::string& alias) const {
    const RemoteFiles& f = hosts_.at(alias).files;
    return ReadFileOr(f.crt) == ReadFileOr(domainDir() + "/cert.pem") &&
           ReadFileOr(f.key) == ReadFileOr(domainDir() + "/key.pem") &&
           ReadFileOr(f.ca) == ReadFileOr(domainDir() + "/ca.pem");
  }

  // Every file under the remote directory, with its mode and content, and the uploads in /tmp.
  std::map<std::string, std::string> Snapshot() const {
    std::map<std::string, std::string> all;
    std::vector<std::string> dirs = {remote_.path()};
    while (!dirs.empty()) {
      const std::string dir = dirs.back();
      dirs.pop_back();
      for (const std::string& name : DirNames(dir)) {
        const std::string path = dir + "/" + name;
        struct stat st {};
        ::lstat(path.c_str(), &st);
        if (S_ISDIR(st.st_mode)) dirs.push_back(path);
        all[path] = fmt::format("{:o} {}", st.st_mode, S_ISREG(st.st_mode) ? ReadFileOr(path) : "");
      }
    }
    // Only the uploads for this test's targets: tests that run beside it upload into /tmp too.
    for (const std::string& name : DirNames("/tmp")) {
      if (!name.starts_with("temp_cert_")) continue;
      for (const auto& [alias, host] : hosts_) {
        for (const std::string& path : {host.files.ca, host.files.crt, host.files.key}) {
          if (name.ends_with("-" + internal::remote::NameTarget(path, "", "").hash)) all["/tmp/" + name] = "upload";
        }
      }
    }
    return all;
  }

  // The line of the results table for `alias`.
  static std::string ResultOf(std::string out, const std::string& alias) {
    std::erase(out, '\r');
    const size_t table = out.rfind("\n=== ");
    if (table == std::string::npos) return "<no table>";
    for (const std::string& line : SplitLines(out.substr(table))) {
      const std::vector<std::string> words = Words(line);
      if (!words.empty() && words[0] == alias) {
        const size_t what = line.find_first_not_of(' ', line.find(alias) + alias.size());
        return what == std::string::npos ? "" : line.substr(what);
      }
    }
    return "<no line>";
  }
  // The lines a host's run printed, without its label.
  static std::string SaidBy(const std::string& out, const std::string& alias) {
    std::string said;
    for (const std::string& line : SplitLines(out)) {
      if (line.starts_with("[" + alias + "] ")) said += line.substr(alias.size() + 3) + "\n";
    }
    return said;
  }
  static std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
  }

  struct Host {
    int port = 0;
    RemoteFiles files;
  };
  std::map<std::string, Host> hosts_;
  std::vector<std::unique_ptr<Sshd>> extra_;
};

TEST_F(DeployHostsTest, EachHostEndsOnItsOwnAndTheTableSaysHow) {
  ASSERT_NO_FATAL_FAILURE(AddServer("web2"));
  ASSERT_NO_FATAL_FAILURE(AddRekeyedServer("rekeyed"));
  AddHost("down", freeLoopbackPort());
  // What the records say of each host, with a line a person broke by hand among them.
  Record({"web", "web2"});
  WriteFile(recordFile(), ReadFileOr(recordFile()) + "2026-12-01 host=half a line\n");
  Record({"rekeyed", "down"});
  for (const char* alias : {"rekeyed", "down"}) {
    MakeDirs(remote_ / alias + "/certs");
    WriteFile(hosts_.at(alias).files.crt, "old certificate\n");
  }

  RunResult r = RunKeyferry(home_.path(), {"deploy", "--domain", kDomain, "--recorded", "--skip-tls-check"}, "y\n");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("Warning: Skipping line 3 of " + recordFile() + ": "));
  EXPECT_THAT(r.out, HasSubstr("\nDomain: shop.example.com\nHosts: 4\n"));
  for (const char* alias : {"web", "web2", "rekeyed", "down"}) {
    const RemoteFiles& f = hosts_.at(alias).files;
    EXPECT_THAT(r.out, HasSubstr(fmt::format("\nHost: {} ({}@127.0.0.1:{})\n  Server Type: nginx\n  CA:  {}\n  CRT: {}\n"
                                             "  KEY: {}\n  Server type and paths are those of the deployment recorded on "
                                             "2026-12-11T14:40:00Z.\n",
                                             alias, CurrentUser(), hosts_.at(alias).port, f.ca, f.crt, f.key)));
  }
  // One confirmation for the whole plan.
  EXPECT_EQ(count(r.out, "Continue with deployment"), 1u);

  EXPECT_EQ(ResultOf(r.out, "web"), "deployed");
  EXPECT_EQ(ResultOf(r.out, "web2"), "deployed");
  EXPECT_THAT(ResultOf(r.out, "down"), HasSubstr("failed: Failed to connect: "));
  EXPECT_THAT(ResultOf(r.out, "rekeyed"),
              HasSubstr("failed: Failed to connect: failed to dial: ssh: handshake failed: host key of [127.0.0.1]:"));
  EXPECT_TRUE(HoldsDomainFiles("web"));
  EXPECT_TRUE(HoldsDomainFiles("web2"));
  EXPECT_EQ(ReadFileOr(hosts_.at("rekeyed").files.crt), "old certificate\n");
  EXPECT_EQ(ReadFileOr(hosts_.at("down").files.crt), "old certificate\n");

  // Every line a host printed is whole and under its name: each host's own run, from its
  // connection to its end.
  const size_t first = r.out.find("[");
  const size_t table = r.out.rfind("\n=== Deployment results ===\n");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(table, std::string::npos);
  std::map<std::string, std::string> said;
  const std::regex line_of_host(R"(\[(web|web2|rekeyed|down)\] (.+))");
  for (const std::string& line : SplitLines(r.out.substr(first, table - first))) {
    std::smatch m;
    if (line.empty()) continue;
    ASSERT_TRUE(std::regex_match(line, m, line_of_host)) << line;
    said[m[1]] += m[2].str() + "\n";
  }
  for (const char* alias : {"web", "web2"}) {
    EXPECT_THAT(said[alias], AllOf(testing::StartsWith(std::string("Connecting to ") + alias + "...\nConnected successfully!\n"),
                                   testing::EndsWith("--- SSL certificate deployment completed successfully!\n"
                                                     "  Domain: shop.example.com\n  Server: " + std::string(alias) +
                                                     "\nThe new SSL certificate is now active.\n")))
        << said[alias];
  }
  EXPECT_THAT(said["down"], HasSubstr("Failed to connect: "));

  // The deployed hosts are recorded anew, each line whole, written by runs at the same time.
  internal::RecordFile records = internal::ReadRecords(recordFile());
  ASSERT_EQ(records.records.size(), 6u);
  std::vector<std::string> added;
  for (size_t i = 4; i < 6; ++i) {
    const internal::DeployRecord& rec = records.records[i];
    added.push_back(rec.host);
    EXPECT_EQ(rec.remote, RecordOf(rec.host).remote);
    EXPECT_EQ(rec.server, "nginx");
    EXPECT_EQ(rec.port, std::to_string(hosts_.at(rec.host).port));
    EXPECT_EQ(rec.sha256, FingerprintOf(domainDir() + "/cert.pem"));
  }
  EXPECT_THAT(added, testing::UnorderedElementsAre("web", "web2"));
}

// A host the domain went to before gets the recorded server type and paths when the command line
// gives none of them, and the summary the confirmation covers says so; as soon as one is given,
// the flags and the server type's own paths decide, as for a host never deployed to.
TEST_F(DeployHostsTest, RecordedSettingsServeWhenTheCommandLineGivesNone) {
  internal::DeployRecord rec = RecordOf("web", "apache2");
  rec.tls_port = 8443;
  WriteFile(recordFile(), internal::FormatRecord(rec) + "\n");
  const RemoteFiles& f = hosts_.at("web").files;
  const std::string recorded_on = "Server type and paths are those of the deployment recorded on 2026-12-11T14:40:00Z.\n";
  const std::string httpd_ca = "/etc/httpd/conf/ssl.ca/shop.example.com.ca";
  const std::string httpd_key = "/etc/httpd/conf/ssl.key/shop.example.com.key";
  struct Case {
    std::vector<std::string> flags;
    std::string server;
    RemoteFiles paths;
    bool from_record;
  };
  const Case cases[] = {
      {{}, "apache2", f, true},
      {{"--tls-port", "443"}, "apache2", f, true},
      {{"--crt-path", "/srv/other.crt"}, "httpd", {httpd_ca, "/srv/other.crt", httpd_key}, false},
      {{"--server", "apache2"},
       "apache2",
       {"/etc/apache2/ssl/shop.example.com.ca", "/etc/apache2/ssl/shop.example.com.crt",
        "/etc/apache2/ssl/shop.example.com.key"},
       false},
      {{"--server", "nginx"},
       "nginx",
       {"/etc/nginx/ssl/shop.example.com.ca", "/etc/nginx/ssl/shop.example.com.crt",
        "/etc/nginx/ssl/shop.example.com.key"},
       false},
      {{"--server", "httpd", "--ca-path", "/a", "--crt-path", "/b", "--key-path", "/c"}, "httpd", {"/a", "/b", "/c"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.flags));
    std::vector<std::string> args = {"deploy", "--host", "web", "--domain", kDomain};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = RunKeyferry(home_.path(), args, "n\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, HasSubstr(summary("web", userAtServer(), kDomain, c.server, c.paths) +
                                 (c.from_record ? recorded_on : "") + "x Continue with deployment: \n"
                                 "Deployment cancelled.\n"));
  }
  // Nothing was deployed, so nothing was recorded.
  EXPECT_EQ(internal::ReadRecords(recordFile()).records.size(), 1u);
}

// A dry run connects and looks, and tells per host and file what a deployment would do; every
// server stays byte for byte as it was.
TEST_F(DeployHostsTest, ADryRunTellsWhatWouldChangeAndChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(AddServer("web2"));
  AddHost("down", freeLoopbackPort());
  Record({"web", "web2", "down"});
  // web holds the CA file already and an older certificate; web2 holds nothing yet.
  const RemoteFiles& web = hosts_.at("web").files;
  MakeDirs(remote_ / "web/certs");
  MakeDirs(remote_ / "web/private");
  WriteFile(web.ca, ReadFileOr(domainDir() + "/ca.pem"));
  WriteFile(web.crt, "old certificate\n");
  WriteFile(web.key, "old key\n", 0600);
  // and a file an interrupted run left beside a target
  const std::string leftover = remote_ / "web/certs" +
                               ("/.keyferry-" + internal::remote::NameTarget(web.crt, "", "").hash + "-0badcafe-new");
  WriteFile(leftover, "half a certificate");
  const auto before = Snapshot();

  RunResult r = RunKeyferry(home_.path(), {"deploy", "--domain", kDomain, "--recorded", "--dry-run"}, "");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(Snapshot(), before);
  EXPECT_THAT(r.out, Not(HasSubstr("Continue with deployment")));
  EXPECT_EQ(SaidBy(r.out, "web"), "Connecting to web...\nConnected successfully!\n"
                                  "Dry run: nothing on the server is changed.\n"
                                  "  CA:  " + web.ca + ": already current\n"
                                  "  CRT: " + web.crt + ": replaced\n"
                                  "  KEY: " + web.key + ": replaced\n"
                                  "1 file that an interrupted deployment left behind would be removed.\n"
                                  "The deployment would be possible.\n");
  const RemoteFiles& web2 = hosts_.at("web2").files;
  EXPECT_THAT(SaidBy(r.out, "web2"), HasSubstr("  CA:  " + web2.ca + ": new\n  CRT: " + web2.crt +
                                               ": new\n  KEY: " + web2.key + ": new\n"));
  EXPECT_EQ(ResultOf(r.out, "web"), "would be possible");
  EXPECT_EQ(ResultOf(r.out, "web2"), "would be possible");
  EXPECT_THAT(ResultOf(r.out, "down"), HasSubstr("failed: Failed to connect: "));
  EXPECT_THAT(r.out, HasSubstr("\n=== Dry run results ===\n"));

  // The hosts that can be reached, named twice on the command line, are one plan that would work.
  r = RunKeyferry(home_.path(), {"deploy", "--domain", kDomain, "-H", "web", "--host", "web2", "-H", "web", "--dry-run"}, "");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Hosts: 2\n"));
  EXPECT_EQ(Snapshot(), before);
  // A dry run records nothing.
  EXPECT_EQ(internal::ReadRecords(recordFile()).records.size(), 3u);
}

// Ctrl-C, SIGTERM or SIGHUP reaches every host's run: each ends with a whole set and says how;
// hosts not started stay as they were, and keyferry ends as the signal ends it.
TEST_F(DeployHostsTest, ASignalReachesEveryHostUnderWayAndStopsTheRest) {
  ASSERT_NO_FATAL_FAILURE(AddServer("web2"));
  ASSERT_NO_FATAL_FAILURE(AddServer("web3"));
  Record({"web", "web2", "web3"});
  for (const char* alias : {"web", "web2", "web3"}) {
    MakeDirs(remote_ / alias + "/certs");
    WriteFile(hosts_.at(alias).files.crt, "old certificate\n");
  }
  Hold("switch");
  PtyOptions o;
  o.args = {"deploy", "--domain", kDomain, "--recorded", "--jobs", "2", "--skip-tls-check"};
  o.env = {{"HOME", home_.path()}};
  o.timeout_seconds = 60;
  PtyProcess p(o);
  ASSERT_TRUE(p.WaitFor("Continue with deployment"));
  p.Send("y\r");
  // Both hosts under way wait at the switch.
  for (int i = 0; i < 3000 && count(ReadFileOr(sudoLog(), ""), "switch\n") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(count(ReadFileOr(sudoLog(), ""), "switch\n"), 2u) << p.Output();
  p.Kill(SIGTERM);
  PtyExit e = p.Finish();
  EXPECT_FALSE(e.timed_out);
  EXPECT_EQ(e.signal, SIGTERM);
  const std::string out = p.Output();
  EXPECT_THAT(ResultOf(out, "web"), HasSubstr("interrupted: Deployment interrupted while the server switched"));
  EXPECT_THAT(ResultOf(out, "web2"), HasSubstr("interrupted: Deployment interrupted while the server switched"));
  EXPECT_EQ(ResultOf(out, "web3"), "not started");
  Release("switch");
  EXPECT_TRUE(Ended("switch"));
  for (int i = 0; i < 3000 && count(ReadFileOr(sudoLog(), ""), "end switch\n") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The switches went on without keyferry: each of the two holds the whole new set.
  EXPECT_TRUE(HoldsDomainFiles("web"));
  EXPECT_TRUE(HoldsDomainFiles("web2"));
  EXPECT_EQ(ReadFileOr(hosts_.at("web3").files.crt), "old certificate\n");
  EXPECT_THAT(UploadsHolding({ReadFileOr(domainDir() + "/key.pem")}), IsEmpty());
}

}  // namespace
