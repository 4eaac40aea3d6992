// The README's road walked for real: every command sample marked as a transcript is run at a
// pseudo-terminal (with the answers a reader would type) and must show exactly what the README
// shows, once the test's temporary directory, the test server's address and the blanks at line
// ends are taken out. Marked scripts run in a shell, and their marked output must match too. So
// the guide cannot drift from the tool.
//
// The reader's world is rebuilt under one temporary directory: HOME is <tmp>/home/ada and the
// server's nginx lives in <tmp>/etc/nginx, so dropping <tmp> from the output gives the README's
// paths. The server is a real sshd on 127.0.0.1 whose PATH starts with a tools directory: sudo
// keeps that PATH, nginx runs the real nginx on the test's configuration, and systemctl (there is
// no service manager here) reloads that nginx and says nothing. nginx serves TLS on 127.0.0.1:443,
// where deploy looks for the served certificate; its fingerprint and expiry are the README's once
// the test's own are put in their place.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "support/deploy_fixture.h"
#include "support/harness.h"
#include "support/pty.h"
#include "support/screen.h"
#include "support/sshd.h"

namespace {

using namespace testing_support;

// Lines without their trailing blanks, and without empty lines at the end, joined again: a
// terminal shows no trailing blanks, and a README line cannot be seen to have any.
std::string canonical(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  for (const auto& l : lines) kept.push_back(l.substr(0, l.find_last_not_of(' ') + 1));
  while (!kept.empty() && kept.back().empty()) kept.pop_back();
  std::string text;
  for (const auto& l : kept) text += l + "\n";
  return text;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string shellQuoted(std::string_view s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// The fenced block that follows the line "<!-- KIND: NAME -->" in the README.
std::string readmeBlock(std::string_view kind, std::string_view name) {
  const std::string readme = ReadFileOr(KEYFERRY_SOURCE_DIR "/README.md");
  const std::string marker = fmt::format("<!-- {}: {} -->\n", kind, name);
  size_t at = readme.find(marker);
  if (at == std::string::npos) throw std::runtime_error("README has no " + marker);
  size_t open = readme.find('\n', readme.find("```", at + marker.size()));
  size_t close = readme.find("\n```\n", open);
  if (open == std::string::npos || close == std::string::npos) throw std::runtime_error("unclosed " + marker);
  return readme.substr(open + 1, close - open);
}

// A transcript: the command line after "$ keyferry" (continued with "\"), then its output.
struct Transcript {
  std::vector<std::string> args;
  std::string output;
};

Transcript readmeTranscript(std::string_view name) {
  std::vector<std::string> lines = SplitLines(readmeBlock("transcript", name));
  Transcript t;
  size_t i = 0;
  std::string command;
  while (i < lines.size()) {
    std::string line = lines[i++];
    bool more = !line.empty() && line.back() == '\\';
    command += (more ? line.substr(0, line.size() - 1) : line) + " ";
    if (!more) break;
  }
  if (!command.starts_with("$ keyferry "))
    throw std::runtime_error("no command in transcript " + std::string(name));
  for (size_t at = 0; at < command.size();) {
    size_t start = command.find_first_not_of(' ', at);
    if (start == std::string::npos) break;
    size_t end = command.find(' ', start);
    t.args.push_back(command.substr(start, end - start));
    at = end;
  }
  t.args.erase(t.args.begin(), t.args.begin() + 2);  // "$" and "keyferry"
  t.output = canonical(std::vector<std::string>(lines.begin() + static_cast<long>(i), lines.end()));
  return t;
}

class ReadmeRoad : public testing::Test {
 protected:
  void SetUp() override {
    MakeDirs(home());
    MakeDirs(nginxDir() + "/ssl");
  }

  std::string home() const { return root_ / "home/ada"; }
  std::string nginxDir() const { return root_ / "etc/nginx"; }
  // The README's server paths, inside the test's tree.
  std::string local(std::string text) const {
    replaceAll(text, "/etc/nginx/", nginxDir() + "/");
    return text;
  }
  // The test's paths, server address and certificate as the README writes them.
  std::string asInReadme(std::string text) const {
    replaceAll(text, root_.path(), "");
    if (server_) {
      replaceAll(text, fmt::format("{}@{}:{}", CurrentUser(), server_->host(), server_->port()),
                 "deploy@203.0.113.10:22");
      replaceAll(text, server_->host() + ":443", "203.0.113.10:443");
    }
    for (const auto& [ours, readmes] : served_) replaceAll(text, ours, readmes);
    return text;
  }
  std::string searchPath() const {
    std::string bin = KEYFERRY_BINARY;
    return bin.substr(0, bin.rfind('/')) + ":/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  }

  // Runs a transcript at a terminal, typing each answer once keyferry waits for input, and
  // returns what the screen shows afterwards.
  std::string runAtTerminal(const Transcript& t, const std::vector<std::string>& answers) const {
    PtyOptions o;
    for (const auto& a : t.args) o.args.push_back(local(a));
    o.env = {{"HOME", home()}};
    o.cols = 200;
    o.rows = 100;
    PtyProcess p(o);
    for (const auto& answer : answers) {
      EXPECT_TRUE(p.Settle()) << "waiting to type " << answer;
      p.Send(answer + "\r");
    }
    PtyExit exit = p.Finish();
    EXPECT_EQ(exit.status, 0) << p.Output();
    Screen screen(o.cols, o.rows);
    screen.Feed(p.Output());
    return asInReadme(canonical(screen.AllLines()));
  }

  RunResult runScript(std::string_view name, const std::string& cwd) const {
    RunOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", local(readmeBlock("script", name))};
    o.env = {{"HOME", home()}, {"PATH", searchPath()}};
    o.cwd = cwd;
    return testing_support::Run(o);
  }

  // sshd on 127.0.0.1 whose sessions find the tools first, and the reader's SSH set-up for it.
  void StartServer() {
    const std::string path = tools_.path() + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    WriteFile(tools_ / "sudo",
              "#!/bin/sh\n[ \"$1\" = -n ] && shift\nexec /usr/bin/sudo -n /usr/bin/env PATH=" + shellQuoted(path) +
                  " \"$@\"\n",
              0755);
    WriteFile(
        tools_ / "nginx",
        fmt::format("#!/bin/sh\nexec /usr/sbin/nginx -p {0}/ -c {0}/nginx.conf -e {0}/error.log \"$@\"\n",
                    shellQuoted(nginxDir())),
        0755);
    WriteFile(tools_ / "systemctl", "#!/bin/sh\n[ \"$1 $2\" = 'reload nginx' ] && exec nginx -s reload\n", 0755);
    WriteFile(nginxDir() + "/nginx.conf", fmt::format(R"(daemon off;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 16; }}
http {{
  access_log off;
  server {{
    listen 127.0.0.1:443 ssl;
    server_name shop.example.com;
    ssl_certificate {0}/ssl/shop.example.com.crt;
    ssl_certificate_key {0}/ssl/shop.example.com.key;
    return 200 "ok\n";
  }}
}}
)",
                                                      nginxDir()));
    std::string error;
    server_ = Sshd::Start({.path = path}, &error);
    ASSERT_NE(server_, nullptr) << error;
    MakeDirs(home() + "/.ssh");
    ClientKey key = MakeClientKey(home() + "/.ssh/id_ed25519", KeyKind::kEd25519);
    server_->Authorize(key);
    server_->WriteKnownHosts(home());
    for (const char* alias : {"web1", "web2"}) {
      AppendSshConfig(home(),
                      SshConfigBlock(alias, server_->host(), server_->port(), CurrentUser(), key.path));
    }
    // A host that is down: nothing listens at its port.
    AppendSshConfig(home(),
                    SshConfigBlock("web3", server_->host(), FreeLoopbackPort(), CurrentUser(), key.path));
  }

  // What a CA makes of the domain's CSR: cert.pem, and its own certificate as ca.pem.
  void SignCsr(const std::string& dir, const std::string& domain) const {
    const std::string ca = root_ / "ca";
    openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca + ".key", "-out", ca + ".pem",
             "-subj", "/CN=Test CA", "-days", "2"});
    openssl({"x509", "-req", "-in", dir + "/" + domain + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
             "-set_serial", "4096", "-days", "2", "-out", dir + "/cert.pem"});
    WriteFile(dir + "/ca.pem", ReadFileOr(ca + ".pem"));
  }

  // The server's earlier certificate from the same CA, with a key of its own.
  void PlaceEarlierSet() const {
    const std::string ssl = nginxDir() + "/ssl/";
    openssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", ssl + "shop.example.com.key", "-out",
             root_ / "earlier.csr", "-subj", "/CN=shop.example.com"});
    openssl({"x509", "-req", "-in", root_ / "earlier.csr", "-CA", root_ / "ca.pem", "-CAkey", root_ / "ca.key",
             "-set_serial", "4095", "-days", "2", "-out", ssl + "shop.example.com.crt"});
    WriteFile(ssl + "ca.pem", ReadFileOr(root_ / "ca.pem"));
  }

  // The README's fingerprint and expiry stand for those of the certificate in `cert`.
  void ServedAsInReadme(const std::string& cert) {
    std::string fp = openssl({"x509", "-noout", "-fingerprint", "-sha256", "-in", cert});
    std::string end = openssl({"x509", "-noout", "-enddate", "-dateopt", "iso_8601", "-in", cert});
    fp = fp.substr(fp.find('=') + 1, 95);
    end = end.substr(end.find('=') + 1, 19) + " UTC";
    served_.emplace_back(fp, "3F:A2:6B:C4:1E:90:D7:58:2C:AB:04:F1:66:E3:9D:72:18:B5:C0:4A:E7:53:9F:21:DA:6C:88:0E:B4:37:F9:12");
    served_.emplace_back(end, "2027-03-01 12:00:00 UTC");
  }

  static std::string openssl(std::vector<std::string> args) {
    RunResult r = testing_support::Run({.args = std::move(args), .program = "/usr/bin/openssl"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.out;
  }

  TempDir root_;
  TempDir tools_;
  std::unique_ptr<Sshd> server_;
  std::vector<std::pair<std::string, std::string>> served_;  // ours, the README's
};

TEST_F(ReadmeRoad, EveryTranscriptIsWhatTheToolShows) {
  if (!Sshd::Installed()) GTEST_SKIP() << "the OpenSSH server (/usr/sbin/sshd) is not installed";

  Transcript first = readmeTranscript("first-run");
  EXPECT_EQ(runAtTerminal(first, {"DE", "Berlin", "Berlin", "Example Shop GmbH", "Operations", "",
                                  "shop.example.com", "END"}),
            first.output);

  Transcript made = readmeTranscript("new");
  EXPECT_EQ(runAtTerminal(made, {}), made.output);

  const std::string domain_dir = home() + "/.config/openssl/shop.example.com";
  SignCsr(domain_dir, "shop.example.com");
  Transcript listed = readmeTranscript("domain-list");
  EXPECT_EQ(runAtTerminal(listed, {}), listed.output);

  ASSERT_NO_FATAL_FAILURE(StartServer());
  // The server already serves an earlier certificate from the same CA.
  PlaceEarlierSet();
  if (LoopbackPortAccepts(443)) GTEST_SKIP() << "something else listens on 127.0.0.1:443";
  ServerProcess nginx("/usr/sbin/nginx", {"-p", nginxDir() + "/", "-c", nginxDir() + "/nginx.conf", "-e",
                                          nginxDir() + "/error.log"},
                      root_ / "nginx.log", 443);
  ServedAsInReadme(domain_dir + "/cert.pem");
  Transcript deployed = readmeTranscript("deploy");
  EXPECT_EQ(runAtTerminal(deployed, {"y"}), deployed.output);
  EXPECT_EQ(ReadFileOr(nginxDir() + "/ssl/shop.example.com.crt"), ReadFileOr(domain_dir + "/cert.pem"));

  TempDir logs;
  RunResult many = runScript("many-servers", logs.path());
  EXPECT_EQ(asInReadme(many.out), canonical(SplitLines(readmeBlock("output", "many-servers")))) << many.err;
  // What the script cuts off: the reason of the failure, under the host's name and in the table.
  const std::string log = ReadFileOr(logs / "deploy.log");
  EXPECT_NE(log.find("\n[web3] Failed to connect: "), std::string::npos) << log;
  EXPECT_NE(log.find("\n  web3  failed: Failed to connect: "), std::string::npos) << log;
}

// Pre-seeding answers first-run setup once, so that no later run asks anything.
TEST_F(ReadmeRoad, PreSeedingAnswersFirstRunSetup) {
  TempDir cwd;
  RunResult seeded = runScript("pre-seed", cwd.path());
  ASSERT_EQ(seeded.status, 0) << seeded.out << seeded.err;
  EXPECT_EQ(ReadFileOr(home() + "/.config/openssl/cn.txt"), "shop.example.com\n");

  RunResult version = RunKeyferry(home(), {"--version"});
  EXPECT_TRUE(version.out.starts_with("keyferry version ")) << version.out;
  EXPECT_EQ(SplitLines(version.out).size(), 1U) << version.out;
}

}  // namespace
