// `keyferry deploy` and the web-server operations against a real OpenSSH server on 127.0.0.1,
// with certificates from a throwaway CA, and real nginx and Apache servers started here.
//
// The remote shell of the test server finds a tools directory first on its PATH (the fixture's
// sshd sets that PATH for every session). It holds:
// - sudo: execs the real sudo with that PATH, which sudo's secure_path would otherwise drop;
// - nginx, apache2ctl, httpd, systemctl, service: each logs its command line to calls.log and
//   then does what the test wrote into it. By default they fail, so no system web server or
//   service manager is ever reached.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/deploy.h"
#include "internal/ssh.h"
#include "platform/text.h"
#include "support/delay_relay.h"
#include "support/harness.h"
#include "support/pty.h"
#include "support/small_fs.h"
#include "support/sshd.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;
using testing::UnorderedElementsAre;
using namespace testing_support;

constexpr char kDomain[] = "shop.example.com";
constexpr char kEmail[] = "admin@example.com";

// --- Processes and ports.

std::string commandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line = program;
  for (const auto& a : args) line += " " + a;
  return line;
}

// Runs a program to its end; throws with its output when it fails.
std::string mustRun(const std::string& program, std::vector<std::string> args,
                    std::optional<std::string> stdin_data = std::nullopt) {
  RunOptions o;
  o.program = program;
  o.args = std::move(args);
  o.stdin_data = std::move(stdin_data);
  RunResult r = Run(o);
  if (r.status != 0) throw std::runtime_error(commandLine(program, o.args) + " failed: " + r.out + r.err);
  return r.out;
}

int freeLoopbackPort() {
  int port = FreeLoopbackPort();
  if (port == 0) throw std::runtime_error("no free port");
  return port;
}

std::string openssl(std::vector<std::string> args, std::optional<std::string> stdin_data = std::nullopt) {
  return mustRun("/usr/bin/openssl", std::move(args), std::move(stdin_data));
}

// A server process of a test, in the foreground as our child; stopped by its pid.
class ServerProcess {
 public:
  // Starts the program and waits until the port accepts; throws with the log when it does not.
  ServerProcess(const std::string& program, const std::vector<std::string>& args, const std::string& log,
                int port) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      int in = ::open("/dev/null", O_RDONLY);
      int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      ::execv(cargv[0], cargv.data());
      _exit(127);
    }
    // The bound only guards against a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!LoopbackPortAccepts(port)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error(program + " exited: " + ReadFileOr(log, ""));
      }
      if (std::chrono::steady_clock::now() > deadline) {
        stop();
        throw std::runtime_error(program + " did not start listening: " + ReadFileOr(log, ""));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~ServerProcess() { stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  pid_t pid_ = -1;
};

// --- Certificates.

// A throwaway certificate authority.
class TestCA {
 public:
  TestCA() {
    openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir_ / "ca.key", "-out",
             dir_ / "ca.pem", "-subj", "/CN=keyferry test CA", "-days", "2"});
  }
  std::string Pem() const { return ReadFileOr(dir_ / "ca.pem"); }
  // The CSR signed into a certificate with the given serial (hex digits).
  std::string Sign(const std::string& csr_path, const std::string& serial) const {
    openssl({"x509", "-req", "-in", csr_path, "-CA", dir_ / "ca.pem", "-CAkey", dir_ / "ca.key",
             "-set_serial", "0x" + serial, "-days", "2", "-out", dir_ / "signed.pem"});
    return ReadFileOr(dir_ / "signed.pem");
  }

 private:
  TempDir dir_;
};

struct KeyPair {
  std::string key;
  std::string cert;
};

// A self-signed certificate and its key, as a server might hold from before.
KeyPair SelfSigned(const std::string& serial) {
  TempDir dir;
  openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir / "k.pem", "-out", dir / "c.pem",
           "-subj", std::string("/CN=") + kDomain, "-set_serial", "0x" + serial, "-days", "2"});
  return {ReadFileOr(dir / "k.pem"), ReadFileOr(dir / "c.pem")};
}

// A key and its certificate signed by the CA.
KeyPair Issued(const TestCA& ca, const std::string& serial) {
  TempDir dir;
  openssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", dir / "k.pem", "-out", dir / "r.csr",
           "-subj", std::string("/CN=") + kDomain});
  return {ReadFileOr(dir / "k.pem"), ca.Sign(dir / "r.csr", serial)};
}

// "serial=1001" of the certificate that a TLS client sees on the port.
std::string servedSerial(int port) {
  RunOptions o;
  o.program = "/usr/bin/openssl";
  o.args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-servername", kDomain};
  o.stdin_data = "";
  RunResult r = Run(o);
  if (r.out.find("-----BEGIN CERTIFICATE-----") == std::string::npos) return "no certificate: " + r.err;
  std::string serial = openssl({"x509", "-noout", "-serial"}, r.out);
  while (!serial.empty() && serial.back() == '\n') serial.pop_back();
  return serial;
}

// A reloaded server finishes its old workers in the background: wait for the new certificate.
// The bound only guards against a hang.
std::string awaitServedSerial(int port, const std::string& want) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string seen = servedSerial(port);
  while (seen != want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seen = servedSerial(port);
  }
  return seen;
}

// --- The remote files.

struct RemoteFiles {
  std::string ca, crt, key;
};

RemoteFiles remoteFilesUnder(const std::string& dir) {
  return {dir + "/certs/ca-chain.pem", dir + "/certs/shop.example.com.crt",
          dir + "/private/shop.example.com.key"};
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// nginx with a TLS server on a free loopback port that uses the remote files.
class Nginx {
 public:
  explicit Nginx(const RemoteFiles& files) : port_(freeLoopbackPort()) {
    MakeDirs(dir_ / "logs");
    WriteFile(conf(), fmt::format(R"(daemon off;
master_process on;
worker_processes 1;
pid {0}/nginx.pid;
error_log {1} notice;
events {{ worker_connections 64; }}
http {{
  access_log off;
  server {{
    listen 127.0.0.1:{2} ssl;
    server_name {3};
    ssl_certificate {4};
    ssl_certificate_key {5};
    ssl_trusted_certificate {6};
    return 200 "ok\n";
  }}
}}
)",
                                  dir_.path(), errorLog(), port_, kDomain, files.crt, files.key, files.ca));
  }
  void Start() { process_ = std::make_unique<ServerProcess>(kNginx, args(), dir_ / "stderr.log", port_); }
  int port() const { return port_; }
  std::string conf() const { return dir_ / "nginx.conf"; }
  std::string errorLog() const { return dir_ / "logs/error.log"; }
  // Runs the real nginx on this configuration, with the arguments it is given.
  std::string WrapperBody() const {
    std::string line = "exec " + std::string(kNginx);
    for (const auto& a : args()) line += " " + quoted(a);
    return line + " \"$@\"";
  }
  // What `nginx -t` prints for this configuration now.
  std::string TestOutput() const {
    RunOptions o;
    o.program = kNginx;
    o.args = args();
    o.args.push_back("-t");
    RunResult r = Run(o);
    return r.out + r.err;
  }

 private:
  static constexpr char kNginx[] = "/usr/sbin/nginx";
  std::vector<std::string> args() const { return {"-p", dir_.path() + "/", "-c", conf(), "-e", errorLog()}; }

  TempDir dir_;
  int port_;
  std::unique_ptr<ServerProcess> process_;
};

// Apache with a TLS virtual host on a free loopback port that uses the remote files; apache2ctl
// finds this configuration through APACHE_CONFDIR.
class Apache {
 public:
  explicit Apache(const RemoteFiles& files) : port_(freeLoopbackPort()) {
    const std::string& d = dir_.path();
    MakeDirs(d + "/run");
    MakeDirs(d + "/lock");
    WriteFile(dir_ / "apache2.conf", fmt::format(R"(ServerRoot {0}
ServerName localhost
PidFile {0}/run/apache2.pid
DefaultRuntimeDir {0}/run
Mutex file:{0}/lock default
ErrorLog {0}/error.log
LogLevel warn
User www-data
Group www-data
LoadModule mpm_event_module {1}/mod_mpm_event.so
LoadModule authz_core_module {1}/mod_authz_core.so
LoadModule socache_shmcb_module {1}/mod_socache_shmcb.so
LoadModule ssl_module {1}/mod_ssl.so
Listen 127.0.0.1:{2}
<VirtualHost 127.0.0.1:{2}>
  SSLEngine on
  SSLCertificateFile {3}
  SSLCertificateKeyFile {4}
  SSLCACertificateFile {5}
</VirtualHost>
)",
                                                 d, kModules, port_, files.crt, files.key, files.ca));
    // apache2ctl reads this instead of the system's; it keeps its run and lock directories here.
    WriteFile(dir_ / "envvars", fmt::format(R"(export APACHE_RUN_USER=www-data
export APACHE_RUN_GROUP=www-data
export APACHE_PID_FILE={0}/run/apache2.pid
export APACHE_RUN_DIR={0}/run
export APACHE_LOCK_DIR={0}/lock
export APACHE_LOG_DIR={0}
export LANG=C
)",
                                            d));
  }
  void Start() {
    process_ = std::make_unique<ServerProcess>("/usr/sbin/apache2",
                                               std::vector<std::string>{"-d", dir_.path(), "-DFOREGROUND"},
                                               dir_ / "stderr.log", port_);
  }
  int port() const { return port_; }
  // The real apache2ctl on this configuration.
  std::string WrapperBody() const {
    return "APACHE_CONFDIR=" + quoted(dir_.path()) + " exec /usr/sbin/apache2ctl \"$@\"";
  }

 private:
  static constexpr char kModules[] = "/usr/lib/apache2/modules";
  TempDir dir_;
  int port_;
  std::unique_ptr<ServerProcess> process_;
};

// --- Output.

// Standard output split around the confirmation widget, whose drawing the widget tests cover. In
// a pipe it leaves one plain line: the question answered, refused, or empty after an abort.
struct Dialogue {
  std::string before;
  std::string after;
};

Dialogue splitAtPrompt(const std::string& out) {
  const size_t key = out.find("\n  KEY: ");
  const size_t line = key == std::string::npos ? key : out.find('\n', key + 1);
  const size_t end = line == std::string::npos ? line : out.find('\n', line + 1);
  if (end == std::string::npos) return {out, "<no prompt>"};
  const std::string prompt = out.substr(line + 1, end - line - 1);
  for (const char* shown :
       {"Continue with deployment: y", "Continue with deployment: Y", "x Continue with deployment: ", ""}) {
    if (prompt == shown) return {out.substr(0, line + 1), out.substr(end + 1)};
  }
  return {out, "<no prompt>"};
}

std::string summary(const std::string& host, const std::string& user_host_port, const std::string& domain,
                    const std::string& server, const RemoteFiles& f) {
  return fmt::format(
      "\n=== SSL Certificate Deployment ===\nHost: {} ({})\nDomain: {}\nServer Type: {}\n"
      "\nRemote paths:\n  CA:  {}\n  CRT: {}\n  KEY: {}\n",
      host, user_host_port, domain, server, f.ca, f.crt, f.key);
}

std::string banner(const std::string& domain, const std::string& host) {
  return fmt::format(
      "\n--- SSL certificate deployment completed successfully!\n  Domain: {}\n  Server: {}\n"
      "\nThe new SSL certificate is now active.\n",
      domain, host);
}

// The lines of one upload; a first-time upload has nothing to back up.
std::string uploadLines(const std::string& local, const std::string& remote, bool existed) {
  std::string out = fmt::format("Backing up {}...\n", remote);
  if (!existed) {
    out += fmt::format(
        "Warning: Could not backup {0} (file might not exist): failed to backup file: command failed: "
        "Process exited with status 1, output: cp: cannot stat '{0}': No such file or directory\n\n",
        remote);
  }
  return out + fmt::format("Uploading {} to {}...\n", local, remote);
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Upload files in the remote /tmp (this machine's) that hold one of the contents. Other test runs
// on the machine come and go there too; they upload other keys and certificates.
std::vector<std::string> UploadsHolding(const std::vector<std::string>& contents) {
  std::vector<std::string> found;
  for (const std::string& name : DirNames("/tmp")) {
    if (!name.starts_with("temp_cert_")) continue;
    const std::string content = ReadFileOr("/tmp/" + name);
    if (std::find(contents.begin(), contents.end(), content) != contents.end()) found.push_back(name);
  }
  return found;
}

// --- The fixture: one sshd for the suite, a fresh HOME, remote directory and tools per test.

class DeployTest : public SshdSuite {
 protected:
  static void SetUpTestSuite() {
    tools_ = std::make_unique<TempDir>();
    StartServer({.path = remotePath()});
    if (!server_) return;
    ca_ = std::make_unique<TestCA>();
    issued_ = std::make_unique<KeyPair>(Issued(*ca_, "0f00"));
  }
  static void TearDownTestSuite() {
    issued_.reset();
    ca_.reset();
    StopServer();
    tools_.reset();
  }

  void SetUp() override {
    SshdSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    SeedConfig(home_.path());
    server_->WriteKnownHosts(home_.path());
    AppendSshConfig(home_.path(),
                    SshConfigBlock("web", server_->host(), server_->port(), CurrentUser(), key_->path));
    files_ = remoteFilesUnder(remote_.path());

    ::unlink(calls().c_str());
    ::unlink(sudoLog().c_str());
    WriteFile(*tools_ / "sudo",
              "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + quoted(sudoLog()) +
                  "\nexec /usr/bin/sudo /usr/bin/env PATH=" + quoted(remotePath()) + " \"$@\"\n",
              0755);
    for (const char* name : {"nginx", "apache2ctl", "httpd", "systemctl", "service"}) {
      Tool(name, "echo \"$0: not set up by this test\" >&2; exit 127");
    }
  }

  static std::string remotePath() {
    return tools_->path() + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  }
  // Makes the remote `name` log its command line to calls.log, then run the shell text `body`.
  static void Tool(const std::string& name, const std::string& body) {
    WriteFile(*tools_ / name,
              "#!/bin/sh\nprintf '%s\\n' \"" + name + " $*\" >> " + quoted(calls()) + "\n" + body + "\n",
              0755);
  }
  // Makes the remote `name` print `output` and exit with `status`.
  static void ScriptedTool(const std::string& name, const std::string& output, int status) {
    WriteFile(*tools_ / (name + ".out"), output);
    Tool(name, "cat " + quoted(*tools_ / (name + ".out")) + "; exit " + std::to_string(status));
  }
  static std::string calls() { return *tools_ / "calls.log"; }
  // Every command line run with sudo, one per line.
  static std::string sudoLog() { return *tools_ / "sudo.log"; }

  // A finished domain directory: the suite's signed certificate, its key and the CA's
  // certificate under the given names (CA, certificate, key).
  void PutDomainFiles(const std::string& dir,
                      const std::array<std::string, 3>& names = {"ca.pem", "cert.pem", "key.pem"},
                      const std::optional<KeyPair>& pair = std::nullopt) const {
    MakeDirs(dir);
    WriteFile(dir + "/" + names[0], ca_->Pem());
    WriteFile(dir + "/" + names[1], pair ? pair->cert : issued_->cert);
    WriteFile(dir + "/" + names[2], pair ? pair->key : issued_->key, 0600);
  }
  static std::vector<std::string> Calls() { return SplitLines(ReadFileOr(calls(), "")); }

  std::string domainDir(const std::string& domain = kDomain) const {
    return home_.path() + "/.config/openssl/" + domain;
  }

  // `keyferry new` for the domain: key, CSR and empty cert.pem and ca.pem.
  void NewDomain(const std::string& domain = kDomain) {
    RunResult r = RunKeyferry(home_.path(), {"new", "--no-interactive", "--cn", domain, "--email", kEmail});
    ASSERT_THAT(r.out, HasSubstr("--- CSR generated successfully!")) << r.out;
    ASSERT_TRUE(PathExists(domainDir(domain) + "/key.pem"));
  }

  // Signs the domain's CSR into cert.pem and puts the CA's certificate into ca.pem.
  void SignDomain(const TestCA& ca, const std::string& serial) {
    WriteFile(domainDir() + "/cert.pem", ca.Sign(domainDir() + "/" + kDomain + ".csr", serial));
    WriteFile(domainDir() + "/ca.pem", ca.Pem());
  }

  // Files a server already has before the first deployment.
  void PlaceRemote(const KeyPair& pair, const std::string& ca_pem) {
    MakeDirs(remote_ / "certs");
    MakeDirs(remote_ / "private");
    WriteFile(files_.ca, ca_pem);
    WriteFile(files_.crt, pair.cert);
    WriteFile(files_.key, pair.key, 0600);
  }

  RunResult Deploy(std::vector<std::string> extra, const std::string& answer = "y\n") const {
    std::vector<std::string> args = {"deploy",   "--host",     "web",     "--domain",
                                     kDomain,    "--ca-path",  files_.ca, "--crt-path",
                                     files_.crt, "--key-path", files_.key};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunKeyferry(home_.path(), args, answer);
  }

  // The new-format uploads of the domain in the order the run makes them.
  std::string newSetUploads(bool existed) const {
    return uploadLines(domainDir() + "/ca.pem", files_.ca, existed) +
           uploadLines(domainDir() + "/cert.pem", files_.crt, existed) +
           uploadLines(domainDir() + "/key.pem", files_.key, existed);
  }

  void ExpectRemoteHoldsDomainFiles() const {
    EXPECT_EQ(ReadFileOr(files_.ca), ReadFileOr(domainDir() + "/ca.pem"));
    EXPECT_EQ(ReadFileOr(files_.crt), ReadFileOr(domainDir() + "/cert.pem"));
    EXPECT_EQ(ReadFileOr(files_.key), ReadFileOr(domainDir() + "/key.pem"));
    EXPECT_EQ(FileMode(files_.ca), 0644u);
    EXPECT_EQ(FileMode(files_.crt), 0644u);
    EXPECT_EQ(FileMode(files_.key), 0600u);
  }

  // Upload files left in /tmp with the content of one of the domain's files.
  std::vector<std::string> LeftUploads() const {
    return UploadsHolding({ReadFileOr(domainDir() + "/ca.pem"), ReadFileOr(domainDir() + "/cert.pem"),
                           ReadFileOr(domainDir() + "/key.pem")});
  }

  static std::string userAtServer() {
    return CurrentUser() + "@" + server_->host() + ":" + std::to_string(server_->port());
  }

  // Log-ins the server has seen so far.
  static size_t logins() { return count(server_->Log(), "Accepted publickey for "); }

  static inline std::unique_ptr<TestCA> ca_;
  static inline std::unique_ptr<KeyPair> issued_;  // signed by ca_
  static inline std::unique_ptr<TempDir> tools_;

  TempDir home_;
  TempDir remote_;  // the "remote" file system is this machine's
  RemoteFiles files_;
};

// --- Deployment to real web servers.

TEST_F(DeployTest, NginxServesTheNewCertificateAfterEachDeployment) {
  ASSERT_NO_FATAL_FAILURE(NewDomain());
  TestCA ca;
  SignDomain(ca, "1001");
  PlaceRemote(SelfSigned("0abc"), ca.Pem());
  Nginx nginx(files_);
  nginx.Start();
  ASSERT_EQ(servedSerial(nginx.port()), "serial=0ABC");
  const KeyPair old{ReadFileOr(files_.key), ReadFileOr(files_.crt)};

  // First deployment: systemctl reloads.
  Tool("nginx", nginx.WrapperBody());
  Tool("systemctl", "[ \"$1 $2\" = 'reload nginx' ] && exec nginx -s reload; exit 1");
  const size_t logins_before = logins();
  RunResult r = Deploy({"--server", "nginx"});
  Dialogue d = splitAtPrompt(r.out);
  EXPECT_EQ(d.before, summary("web", userAtServer(), kDomain, "nginx", files_));
  EXPECT_EQ(d.after,
            "\nConnecting to web...\n"
            "Connected successfully!\n"
            "\nDeploying certificates...\n" +
                newSetUploads(true) +
                "Certificates deployed successfully!\n"
                "\nValidating configuration...\n"
                "Validating nginx configuration...\n"
                "Configuration is valid: " +
                std::string(platform::TrimSpace(nginx.TestOutput())) +
                "\n"
                "\nReloading web server...\n"
                "Reloading nginx service...\n"
                "Service reloaded successfully: \n" +
                banner(kDomain, "web"));
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(Calls(), ElementsAre("nginx -t", "systemctl reload nginx", "nginx -s reload"));
  ExpectRemoteHoldsDomainFiles();
  EXPECT_EQ(ReadFileOr(files_.crt + ".backup"), old.cert);
  EXPECT_EQ(ReadFileOr(files_.key + ".backup"), old.key);
  EXPECT_EQ(ReadFileOr(files_.ca + ".backup"), ca.Pem());
  EXPECT_EQ(awaitServedSerial(nginx.port(), "serial=1001"), "serial=1001");
  // One connection served the whole run.
  EXPECT_EQ(logins() - logins_before, 1u);

  // Second deployment of a renewed certificate: systemctl fails, so the remote shell falls
  // back to service.
  const std::string first_cert = ReadFileOr(domainDir() + "/cert.pem");
  SignDomain(ca, "1002");
  ::unlink(calls().c_str());
  Tool("systemctl", "echo 'systemctl: no service manager here' >&2; exit 1");
  Tool("service", "[ \"$1 $2\" = 'nginx reload' ] && exec nginx -s reload; exit 1");
  r = Deploy({"--server", "nginx"});
  EXPECT_THAT(splitAtPrompt(r.out).after, HasSubstr("Reloading nginx service...\n"
                                                    "Service reloaded successfully: systemctl: no service "
                                                    "manager here\n" +
                                                    banner(kDomain, "web")));
  EXPECT_THAT(Calls(),
              ElementsAre("nginx -t", "systemctl reload nginx", "service nginx reload", "nginx -s reload"));
  ExpectRemoteHoldsDomainFiles();
  EXPECT_EQ(ReadFileOr(files_.crt + ".backup"), first_cert);
  EXPECT_EQ(ReadFileOr(files_.key + ".backup"), ReadFileOr(domainDir() + "/key.pem"));
  EXPECT_EQ(awaitServedSerial(nginx.port(), "serial=1002"), "serial=1002");
}

TEST_F(DeployTest, ApacheValidatesWithApache2ctlAndServesTheNewCertificate) {
  ASSERT_NO_FATAL_FAILURE(NewDomain());
  TestCA ca;
  SignDomain(ca, "2001");
  PlaceRemote(SelfSigned("0def"), ca.Pem());
  Apache apache(files_);
  apache.Start();
  ASSERT_EQ(servedSerial(apache.port()), "serial=0DEF");

  Tool("apache2ctl", apache.WrapperBody());
  Tool("systemctl", "[ \"$1 $2\" = 'reload apache2' ] && exec apache2ctl graceful; exit 1");
  RunResult r = Deploy({"--server", "apache2"});
  EXPECT_EQ(splitAtPrompt(r.out).after,
            "\nConnecting to web...\n"
            "Connected successfully!\n"
            "\nDeploying certificates...\n" +
                newSetUploads(true) +
                "Certificates deployed successfully!\n"
                "\nValidating configuration...\n"
                "Validating apache2 configuration...\n"
                "Configuration is valid: Syntax OK\n"
                "\nReloading web server...\n"
                "Reloading apache2 service...\n"
                "Service reloaded successfully: \n" +
                banner(kDomain, "web"));
  EXPECT_THAT(Calls(), ElementsAre("apache2ctl -t", "systemctl reload apache2", "apache2ctl graceful"));
  ExpectRemoteHoldsDomainFiles();
  EXPECT_EQ(awaitServedSerial(apache.port(), "serial=2001"), "serial=2001");
}

TEST_F(DeployTest, DoomedFilesAreRefusedBeforeTheConfirmation) {
  ASSERT_NO_FATAL_FAILURE(NewDomain());
  PlaceRemote(SelfSigned("0abc"), ca_->Pem());
  Nginx nginx(files_);
  nginx.Start();
  Tool("nginx", nginx.WrapperBody());
  const RemoteFiles before{ReadFileOr(files_.ca), ReadFileOr(files_.crt), ReadFileOr(files_.key)};
  const std::string dir = domainDir();
  const std::string fresh =
      "Failed to check certificate files: certificate file " + dir + "/cert.pem holds no PEM certificate\n";
  struct Row {
    std::string name;
    std::function<void()> prepare;
    std::vector<std::string> flags;
    std::string line;
  };
  const Row rows[] = {
      {"fresh from new: empty placeholders", [] {}, {}, fresh},
      {"certificate of another key",
       [&] {
         WriteFile(dir + "/cert.pem", SelfSigned("0bad").cert);
         WriteFile(dir + "/ca.pem", ca_->Pem());
       },
       {},
       "Failed to check certificate files: private key in " + dir +
           "/key.pem does not match the certificate in " + dir + "/cert.pem\n"},
      {"CA file still empty",
       [&] {
         SignDomain(*ca_, "1003");
         WriteFile(dir + "/ca.pem", "");
       },
       {},
       "Failed to check certificate files: CA file " + dir + "/ca.pem holds no PEM certificate\n"},
      {"remote path ending in a slash",
       [&] { SignDomain(*ca_, "1003"); },
       {"--ca-path", remote_ / "certs/"},
       "Failed to check remote paths: remote path " + (remote_ / "certs/") + " ends in \"/\"\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.prepare();
    const size_t logins_before = logins();
    RunResult r = Deploy(row.flags);
    RemoteFiles shown = files_;
    if (!row.flags.empty()) shown.ca = row.flags[1];
    // No question is asked and no connection made.
    EXPECT_EQ(r.out, summary("web", userAtServer(), kDomain, "httpd", shown) + row.line);
    EXPECT_EQ(logins(), logins_before);
    EXPECT_EQ(ReadFileOr(files_.ca), before.ca);
    EXPECT_EQ(ReadFileOr(files_.crt), before.crt);
    EXPECT_EQ(ReadFileOr(files_.key), before.key);
    EXPECT_FALSE(PathExists(files_.crt + ".backup"));
  }
  EXPECT_EQ(servedSerial(nginx.port()), "serial=0ABC");
  EXPECT_EQ(ReadFileOr(calls(), ""), "");
}

TEST_F(DeployTest, RemoteOutputIsShownWithItsControlCharactersMasked) {
  ASSERT_NO_FATAL_FAILURE(NewDomain());
  SignDomain(*ca_, "1004");
  PlaceRemote(SelfSigned("0abc"), ca_->Pem());
  // What a compromised server could send: a window title, a cleared screen, a hidden cursor,
  // a carriage return that overwrites the line and an 8-bit CSI.
  const std::string hostile =
      "nginx: \x1b]0;owned\x07\x1b[2J\x1b[?25l\rfine\xc2\x9b"
      "31m\x9b"
      "1m\n";
  const std::string masked = "nginx: \\x1b]0;owned\\a\\x1b[2J\\x1b[?25l\\rfine\\u009b31m\\x9b1m\n";
  const std::string head = "\nConnecting to web...\nConnected successfully!\n\nDeploying certificates...\n" +
                           newSetUploads(true) +
                           "Certificates deployed successfully!\n"
                           "\nValidating configuration...\n"
                           "Validating nginx configuration...\n";
  {
    SCOPED_TRACE("failed test: the output in the error, twice");
    ScriptedTool("nginx", hostile, 1);
    RunResult r = Deploy({"--server", "nginx"});
    EXPECT_EQ(splitAtPrompt(r.out).after,
              head +
                  "Configuration validation failed: configuration validation failed: command failed: "
                  "Process exited with status 1, output: " +
                  masked + "\nOutput: " + masked + "\nPlease check the configuration manually.\n");
    EXPECT_THAT(Calls(), ElementsAre("nginx -t"));
    // Nothing is rolled back.
    ExpectRemoteHoldsDomainFiles();
  }
  {
    SCOPED_TRACE("passed test and reload: the trimmed output");
    ::unlink(calls().c_str());
    ScriptedTool("nginx", "syntax is ok " + hostile, 0);
    ScriptedTool("systemctl", hostile, 0);
    RunResult r = Deploy({"--server", "nginx"});
    const std::string trimmed = masked.substr(0, masked.size() - 1);
    EXPECT_EQ(splitAtPrompt(r.out).after, head + "Configuration is valid: syntax is ok " + trimmed +
                                              "\n\nReloading web server...\nReloading nginx service...\n"
                                              "Service reloaded successfully: " +
                                              trimmed + "\n" + banner(kDomain, "web"));
  }
}

// --- The run without a web server: first-time uploads, skip flags and server types.

TEST_F(DeployTest, ServerTypeIsCheckedOnlyAfterTheUpload) {
  ASSERT_NO_FATAL_FAILURE(NewDomain());
  SignDomain(*ca_, "1005");
  ScriptedTool("httpd", "Syntax OK\n", 0);
  ScriptedTool("systemctl", "", 0);
  struct Row {
    std::vector<std::string> flags;
    std::string tail;
    std::vector<std::string> calls;
  };
  const Row rows[] = {
      {{"--server", "iis"},
       "\nValidating configuration...\n"
       "Configuration validation failed: unsupported server type: iis\n"
       "Please check the configuration manually.\n",
       {}},
      {{"--server", "iis", "--skip-validate"},
       "\nReloading web server...\n"
       "Failed to reload service: unsupported server type: iis\n"
       "Please reload the service manually.\n",
       {}},
      {{"--server", "iis", "--skip-validate", "--skip-reload"}, banner(kDomain, "web"), {}},
      {{"--skip-reload"},
       "\nValidating configuration...\n"
       "Validating httpd configuration...\n"
       "Configuration is valid: Syntax OK\n" +
           banner(kDomain, "web"),
       {"httpd -t"}},
      {{"--skip-validate"},
       "\nReloading web server...\n"
       "Reloading httpd service...\n"
       "Service reloaded successfully: \n" +
           banner(kDomain, "web"),
       {"systemctl reload httpd"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.flags));
    // A first deployment each time: nothing to back up, directories still to be made.
    TempDir remote;
    files_ = remoteFilesUnder(remote.path());
    ::unlink(calls().c_str());
    RunResult r = Deploy(row.flags);
    EXPECT_EQ(splitAtPrompt(r.out).after,
              "\nConnecting to web...\n"
              "Connected successfully!\n"
              "\nDeploying certificates...\n" +
                  newSetUploads(false) + "Certificates deployed successfully!\n" + row.tail);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Calls(), row.calls);
    ExpectRemoteHoldsDomainFiles();
    EXPECT_FALSE(PathExists(files_.crt + ".backup"));
    // Only the placed files: no staging copy beside them, nothing left in /tmp.
    EXPECT_THAT(DirNames(remote.path() + "/certs"),
                UnorderedElementsAre("ca-chain.pem", "shop.example.com.crt"));
    EXPECT_THAT(DirNames(remote.path() + "/private"), ElementsAre("shop.example.com.key"));
    EXPECT_THAT(LeftUploads(), IsEmpty());
  }
}

TEST_F(DeployTest, LocalFileSets) {
  const std::string legacy = "legacy.example.com";
  const std::string dir = domainDir(legacy);
  PutDomainFiles(dir);
  ::unlink((dir + "/key.pem").c_str());
  const std::string warning =
      "Warning: Using legacy file format (domain.ca/domain.crt/domain.key).\n"
      "  Please migrate to the new format: ca.pem, cert.pem, key.pem\n";
  auto deploy = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"deploy",    "--host",          "web",          "--domain", legacy,
                                     "--ca-path", files_.ca,         "--crt-path",   files_.crt, "--key-path",
                                     files_.key,  "--skip-validate", "--skip-reload"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunKeyferry(home_.path(), args, "y\n").out;
  };
  const std::string head = "\nConnecting to web...\nConnected successfully!\n\nDeploying certificates...\n";
  const RemoteFiles shown = files_;
  const std::string summary_text = summary("web", userAtServer(), legacy, "httpd", shown);

  {
    // Found before anything is asked; the legacy warning comes only with the deployment.
    SCOPED_TRACE("key.pem missing, legacy files missing too");
    EXPECT_EQ(deploy({}), summary_text + "Failed to check certificate files: local file " + dir + "/" +
                              legacy + ".crt does not exist\n");
  }
  {
    SCOPED_TRACE("key.pem missing, legacy set complete");
    PutDomainFiles(dir, {legacy + ".ca", legacy + ".crt", legacy + ".key"}, SelfSigned("0aaa"));
    EXPECT_EQ(splitAtPrompt(deploy({})).after,
              head + warning + uploadLines(dir + "/" + legacy + ".ca", files_.ca, false) +
                  uploadLines(dir + "/" + legacy + ".crt", files_.crt, false) +
                  uploadLines(dir + "/" + legacy + ".key", files_.key, false) +
                  "Certificates deployed successfully!\n" + banner(legacy, "web"));
    EXPECT_EQ(ReadFileOr(files_.ca), ReadFileOr(dir + "/" + legacy + ".ca"));
    EXPECT_EQ(ReadFileOr(files_.crt), ReadFileOr(dir + "/" + legacy + ".crt"));
    EXPECT_EQ(ReadFileOr(files_.key), ReadFileOr(dir + "/" + legacy + ".key"));
    EXPECT_EQ(FileMode(files_.key), 0600u);
  }
  {
    SCOPED_TRACE("complete new set: legacy files ignored");
    const std::string legacy_key = ReadFileOr(files_.key);
    PutDomainFiles(dir);
    EXPECT_EQ(splitAtPrompt(deploy({})).after, head + uploadLines(dir + "/ca.pem", files_.ca, true) +
                                                   uploadLines(dir + "/cert.pem", files_.crt, true) +
                                                   uploadLines(dir + "/key.pem", files_.key, true) +
                                                   "Certificates deployed successfully!\n" +
                                                   banner(legacy, "web"));
    EXPECT_EQ(ReadFileOr(files_.key), issued_->key);
    EXPECT_EQ(ReadFileOr(files_.key + ".backup"), legacy_key);
    EXPECT_EQ(FileMode(files_.key + ".backup"), 0600u);
  }
  {
    // A status failure that is not "does not exist" keeps the new set and is reported.
    SCOPED_TRACE("certificate directory is a file");
    const std::string not_dir = home_ / "not-a-directory";
    WriteFile(not_dir, "");
    EXPECT_EQ(deploy({"--cert-dir", not_dir}),
              summary_text + "Failed to check certificate files: error checking file " + not_dir +
                  "/cert.pem: open " + not_dir + "/cert.pem: not a directory\n");
  }
}

// --- The remote side after bad luck and bad input.

TEST_F(DeployTest, FullFileSystemLeavesTheOldFileAndItsBackupWhole) {
  ASSERT_NO_FATAL_FAILURE(NewDomain());
  SignDomain(*ca_, "1006");
  PlaceRemote(SelfSigned("0abc"), ca_->Pem());
  SmallFileSystem full(remote_ / "full");
  if (!full.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << full.error();
  files_.crt = remote_ / "full/site.crt";
  const std::string live = SelfSigned("0abd").cert;
  const std::string older = SelfSigned("0abe").cert;
  const std::string head = "\nConnecting to web...\nConnected successfully!\n\nDeploying certificates...\n" +
                           uploadLines(domainDir() + "/ca.pem", files_.ca, true) + "Backing up " +
                           files_.crt + "...\n";
  struct Row {
    std::string name;
    size_t free_pages;
    std::string cert;  // what the domain's cert.pem holds
    std::string tail_start;
    std::string backup_after;
  };
  const std::string signed_cert = ReadFileOr(domainDir() + "/cert.pem");
  // More than one page: the chain after the certificate.
  const std::string long_cert = signed_cert + ca_->Pem() + ca_->Pem() + ca_->Pem();
  ASSERT_GT(long_cert.size(), 4096u);
  const Row rows[] = {
      {"no room for the backup: the live file is not touched", 0, signed_cert,
       "Failed to deploy certificates: failed to back up existing " + files_.crt +
           ": failed to backup file: command failed: Process exited with status 1, output: cp: ",
       older},
      {"room for the backup, not for the new file", 1, long_cert,
       "Uploading " + domainDir() + "/cert.pem to " + files_.crt +
           "...\nFailed to deploy certificates: failed to upload " + domainDir() +
           "/cert.pem: failed to move file to final location: command failed: Process exited with "
           "status 1, output: mv: ",
       live},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ::unlink((remote_ / "full/filler").c_str());
    WriteFile(files_.crt, live);
    WriteFile(files_.crt + ".backup", older);
    WriteFile(domainDir() + "/cert.pem", row.cert);
    full.FillLeaving(row.free_pages);
    const std::string key_before = ReadFileOr(files_.key);

    RunResult r = Deploy({"--skip-validate", "--skip-reload"});
    const std::string after = splitAtPrompt(r.out).after;
    EXPECT_THAT(after, StartsWith(head + row.tail_start));
    EXPECT_THAT(after, HasSubstr("No space left on device"));
    EXPECT_EQ(ReadFileOr(files_.crt), live);
    EXPECT_EQ(ReadFileOr(files_.crt + ".backup"), row.backup_after);
    EXPECT_THAT(DirNames(remote_ / "full"), ElementsAre("filler", "site.crt", "site.crt.backup"));
    // The run stops there: the key is not touched, not even backed up.
    EXPECT_EQ(ReadFileOr(files_.key), key_before);
    EXPECT_FALSE(PathExists(files_.key + ".backup"));
    EXPECT_THAT(LeftUploads(), IsEmpty());
  }
}

TEST_F(DeployTest, RemotePathsAreOnlyEverPaths) {
  ASSERT_NO_FATAL_FAILURE(NewDomain());
  SignDomain(*ca_, "1007");
  PlaceRemote(SelfSigned("0abc"), ca_->Pem());
  const RemoteFiles before{ReadFileOr(files_.ca), ReadFileOr(files_.crt), ReadFileOr(files_.key)};
  const std::string head = "\nConnecting to web...\nConnected successfully!\n\nDeploying certificates...\n";
  ASSERT_EQ(::symlink((remote_ / "certs").c_str(), (remote_ / "link").c_str()), 0);
  ::chmod((remote_ / "certs").c_str(), 0750);
  const std::vector<std::string> listing = DirNames(remote_ / "certs");
  for (const std::string& dir : {remote_ / "certs", remote_ / "link", remote_.path()}) {
    SCOPED_TRACE(dir);
    RunResult r = Deploy({"--key-path", dir, "--skip-validate", "--skip-reload"});
    EXPECT_EQ(splitAtPrompt(r.out).after,
              head + "Failed to deploy certificates: remote path " + dir + " is a directory\n");
    // Checked before the first file is backed up or replaced; no directory is changed.
    EXPECT_EQ(ReadFileOr(files_.ca), before.ca);
    EXPECT_FALSE(PathExists(files_.ca + ".backup"));
    EXPECT_EQ(ReadFileOr(files_.crt), before.crt);
    EXPECT_EQ(FileMode(remote_ / "certs"), 0750u);
    EXPECT_EQ(DirNames(remote_ / "certs"), listing);
  }
  EXPECT_EQ(FileMode(remote_.path()), 0700u);

  // A path that begins with "-" is a file name to every tool: relative, so it lands in the
  // directory remote commands start in.
  const std::string name = "-keyferry-test-" + std::to_string(::getpid()) + ".key";
  const std::string placed = std::string(::getpwuid(::getuid())->pw_dir) + "/" + name;
  ::unlink(sudoLog().c_str());
  RunResult r = Deploy({"--key-path", name, "--skip-validate", "--skip-reload"});
  EXPECT_THAT(splitAtPrompt(r.out).after, testing::EndsWith(banner(kDomain, "web")));
  EXPECT_EQ(ReadFileOr(placed), ReadFileOr(domainDir() + "/key.pem"));
  EXPECT_EQ(FileMode(placed), 0600u);
  ::unlink(placed.c_str());
  // Every file tool gets "--" before its paths; nothing has its mode changed with sudo.
  std::vector<std::string> sudo = SplitLines(ReadFileOr(sudoLog(), ""));
  ASSERT_FALSE(sudo.empty());
  for (const std::string& line : sudo) {
    SCOPED_TRACE(line);
    EXPECT_THAT(line, testing::Not(StartsWith("chmod")));
    if (line.starts_with("cp ") || line.starts_with("mv ") || line.starts_with("rm ") ||
        line.starts_with("mkdir ")) {
      EXPECT_THAT(line, testing::ContainsRegex("^[a-z]+ (-[a-zA-Z] )?-- "));
    }
  }
}

// Names beside the remote files that a deployment stages its copies under.
std::vector<std::string> stagedCopies(const RemoteFiles& files) {
  std::vector<std::string> found;
  for (const std::string& path : {files.ca, files.key}) {
    const std::string dir = path.substr(0, path.rfind('/'));
    for (const std::string& name : DirNames(dir)) {
      if (name.find(".keyferry_") != std::string::npos) found.push_back(dir + "/" + name);
    }
  }
  return found;
}

TEST_F(DeployTest, CtrlCDuringARemoteStepEndsTheRunAtOnceAndLeavesNoCopyBehind) {
  ASSERT_NO_FATAL_FAILURE(NewDomain());
  SignDomain(*ca_, "1008");
  PlaceRemote(SelfSigned("0abc"), ca_->Pem());
  struct Row {
    std::string name;
    std::string blocked;  // sudo command lines that wait (a shell pattern), or empty
    std::string nginx;    // what the configuration test does
    std::string shown;    // the output line before Ctrl-C
  };
  const Row rows[] = {
      {"during the configuration test: nothing to remove", "", "sleep 30",
       "Validating nginx configuration...\r\n"},
      {"while the upload waits in /tmp", "'mv -- /tmp/temp_cert_'*", "exit 0", "Uploading "},
      {"while the key's copy waits beside it", "'mv -T -- '*.key.keyferry_*", "exit 0", "/key.pem to "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string blocked = *tools_ / "blocked";
    const std::string release = *tools_ / "release";
    ::unlink(blocked.c_str());
    ::unlink(release.c_str());
    const std::string key_before = ReadFileOr(files_.key);
    // The chosen step waits for the test (10 s at most), as a slow server would.
    WriteFile(*tools_ / "sudo",
              "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + quoted(sudoLog()) + "\ncase \"$*\" in " +
                  (row.blocked.empty() ? "''" : row.blocked) + ") : > " + quoted(blocked) +
                  "; i=0; while [ ! -e " + quoted(release) +
                  " ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done;; esac\n"
                  "exec /usr/bin/sudo /usr/bin/env PATH=" +
                  quoted(remotePath()) + " \"$@\"\n",
              0755);
    Tool("nginx", row.nginx);
    PtyOptions o;
    o.args = {"deploy",     "--host",   "web",        "--domain", kDomain,    "--ca-path", files_.ca,
              "--crt-path", files_.crt, "--key-path", files_.key, "--server", "nginx"};
    o.env = {{"HOME", home_.path()}};
    o.timeout_seconds = 8;
    PtyProcess p(o);
    ASSERT_TRUE(p.WaitFor("Continue with deployment"));
    p.Send("y\r");
    ASSERT_TRUE(p.WaitFor(row.shown));
    for (int i = 0; i < 500 && !row.blocked.empty() && !PathExists(blocked); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(row.blocked.empty() || PathExists(blocked)) << p.Output();
    p.Send("\x03");
    PtyExit e = p.Finish();
    // Checked before the blocked step goes on: what the run left is what it removed on its way out.
    const std::vector<std::string> staged = stagedCopies(files_);
    const std::vector<std::string> temps = LeftUploads();
    WriteFile(release, "");
    EXPECT_FALSE(e.timed_out);
    EXPECT_EQ(e.signal, SIGINT);
    const termios before = p.InitialTermios();
    const termios after = p.CurrentTermios();
    EXPECT_EQ(after.c_lflag & (ECHO | ICANON | ISIG), before.c_lflag & (ECHO | ICANON | ISIG));
    EXPECT_EQ(after.c_iflag & ICRNL, before.c_iflag & ICRNL);
    EXPECT_GT(p.Output().rfind("\x1b[?25h"), p.Output().rfind("\x1b[?25l"));
    EXPECT_THAT(staged, IsEmpty());
    EXPECT_THAT(temps, IsEmpty());
    if (!row.blocked.empty()) {
      EXPECT_EQ(ReadFileOr(files_.key), key_before);
    }
  }
}

TEST_F(DeployTest, ACommandCutShortLeavesNoCopyBehind) {
  ASSERT_NO_FATAL_FAILURE(NewDomain());
  SignDomain(*ca_, "1009");
  PlaceRemote(SelfSigned("0abc"), ca_->Pem());
  const std::string old_key = ReadFileOr(files_.key);
  // The remote shell dies just before the key's copy would be renamed over it, as when the
  // server's session is killed: the copy is already beside the key.
  WriteFile(*tools_ / "sudo",
            "#!/bin/sh\nprintf '%s\\n' \"$*\" >> " + quoted(sudoLog()) +
                "\ncase \"$*\" in 'mv -T -- '*.key.keyferry_*) kill -KILL $PPID; exit 1;; esac\n"
                "exec /usr/bin/sudo /usr/bin/env PATH=" +
                quoted(remotePath()) + " \"$@\"\n",
            0755);
  RunResult r = Deploy({"--skip-validate", "--skip-reload"});
  EXPECT_THAT(splitAtPrompt(r.out).after,
              testing::EndsWith("Failed to deploy certificates: failed to upload " + domainDir() +
                                "/key.pem: failed to move file to final location: command failed: Process "
                                "exited with status 137 from signal KILL, output: \n"));
  EXPECT_THAT(stagedCopies(files_), IsEmpty());
  EXPECT_THAT(LeftUploads(), IsEmpty());
  EXPECT_EQ(ReadFileOr(files_.key), old_key);
  EXPECT_EQ(ReadFileOr(files_.key + ".backup"), old_key);
}

// Every file below the directory with its mode, and its content.
std::map<std::string, std::pair<mode_t, std::string>> treeOf(const std::string& dir) {
  std::map<std::string, std::pair<mode_t, std::string>> tree;
  for (const std::string& name : DirNames(dir)) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    ::lstat(path.c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      tree[name + "/"] = {st.st_mode & 07777, ""};
      for (auto& [sub, entry] : treeOf(path)) tree[name + "/" + sub] = entry;
    } else {
      tree[name] = {st.st_mode & 07777, ReadFileOr(path)};
    }
  }
  return tree;
}

TEST_F(DeployTest, ASlowLinkEndsWithTheSameRemoteStateAndOutput) {
  std::string error;
  auto relay = DelayRelay::Start(DELAY_RELAY_BINARY, server_->port(), 25, &error);
  ASSERT_NE(relay, nullptr) << error;
  ASSERT_NO_FATAL_FAILURE(NewDomain());
  SignDomain(*ca_, "100a");
  ScriptedTool("nginx", "nginx: configuration file test is successful\n", 0);
  ScriptedTool("systemctl", "", 0);
  const KeyPair old = SelfSigned("0abc");
  struct Outcome {
    std::string out, err;
    std::map<std::string, std::pair<mode_t, std::string>> tree;
  };
  // The same deployment directly and through the relay: the CA file and certificate replace
  // existing ones, the key is placed for the first time in a directory still to be made.
  auto deploy = [&](int port) {
    std::filesystem::remove_all(remote_.path() + "/certs");
    std::filesystem::remove_all(remote_.path() + "/private");
    MakeDirs(remote_ / "certs");
    WriteFile(files_.ca, ca_->Pem());
    WriteFile(files_.crt, old.cert);
    WriteFile(home_ / ".ssh/config", SshConfigBlock("web", server_->host(), port, CurrentUser(), key_->path));
    WriteFile(home_ / ".ssh/known_hosts",
              "[" + server_->host() + "]:" + std::to_string(port) + " " + server_->hostKey() + "\n");
    RunResult r = Deploy({"--server", "nginx"});
    return Outcome{splitAtPrompt(r.out).after, r.err, treeOf(remote_.path())};
  };
  const Outcome direct = deploy(server_->port());
  const Outcome slow = deploy(relay->port());
  EXPECT_THAT(direct.out, testing::EndsWith(banner(kDomain, "web")));
  EXPECT_THAT(direct.out, HasSubstr("Warning: Could not backup " + files_.key));
  EXPECT_EQ(slow.out, direct.out);
  EXPECT_EQ(slow.err, direct.err);
  EXPECT_EQ(slow.tree, direct.tree);
  EXPECT_EQ(direct.tree.at("certs/shop.example.com.crt.backup").second, old.cert);
  EXPECT_EQ(direct.tree.at("private/shop.example.com.key"),
            std::make_pair(mode_t{0600}, ReadFileOr(domainDir() + "/key.pem")));
  EXPECT_THAT(LeftUploads(), IsEmpty());
}

TEST_F(DeployTest, SilentServerFailsWithinTheDefaultTimeOut) {
  // A peer that completes the TCP handshake (the kernel does that for a listening socket) and
  // never says a word.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  AppendSshConfig(home_.path(), SshConfigBlock("silent", "127.0.0.1", ntohs(addr.sin_port), "", key_->path));
  PutDomainFiles(domainDir());
  RunResult r = RunKeyferry(home_.path(), {"deploy", "--host", "silent", "--domain", kDomain}, "y\n");
  ::close(fd);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(
      splitAtPrompt(r.out).after,
      "\nConnecting to silent...\nFailed to connect: failed to dial: ssh: handshake failed: timed out: no "
      "answer from the server within 30 s\n");
}

// --- Everything before the connection.

TEST_F(DeployTest, SummaryWithDefaultPathsAndTheConfirmation) {
  // Nothing here may reach the network: the entry names no key, so a confirmed run stops
  // before it dials.
  PutDomainFiles(domainDir());
  AppendSshConfig(home_.path(),
                  "Host web1\n    HostName 203.0.113.10\n    User deploy\n"
                  "Host nouser\n    HostName 203.0.113.11\n    Port 2222\n");
  const RemoteFiles defaults{"/etc/httpd/conf/ssl.ca/shop.example.com.ca",
                             "/etc/httpd/conf/ssl.crt/shop.example.com.crt",
                             "/etc/httpd/conf/ssl.key/shop.example.com.key"};
  struct Row {
    std::string host, answer, user_host_port, tail;
  };
  const std::string cancelled = "Deployment cancelled.\n";
  const Row rows[] = {
      {"web1", "n\n", "deploy@203.0.113.10:22", cancelled},
      {"web1", "\n", "deploy@203.0.113.10:22", cancelled},
      {"web1", "yes\n", "deploy@203.0.113.10:22", cancelled},
      {"web1", "", "deploy@203.0.113.10:22", cancelled},
      {"nouser", "n\n", "@203.0.113.11:2222", cancelled},
      {"web1", "Y\n", "deploy@203.0.113.10:22",
       "\nConnecting to web1...\nFailed to connect: unable to read private key: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host + " answered " + testing::PrintToString(row.answer));
    RunResult r = RunKeyferry(home_.path(), {"deploy", "--host", row.host, "--domain", kDomain}, row.answer);
    Dialogue d = splitAtPrompt(r.out);
    EXPECT_EQ(d.before, summary(row.host, row.user_host_port, kDomain, "httpd", defaults));
    if (row.tail == cancelled) {
      EXPECT_EQ(d.after, cancelled);
    } else {
      EXPECT_THAT(d.after, StartsWith(row.tail));
      EXPECT_EQ(count(d.after, "\n"), 3u) << d.after;
    }
    EXPECT_EQ(r.err, "");
  }
  {
    SCOPED_TRACE("custom paths as typed, other server type");
    RunResult r =
        RunKeyferry(home_.path(),
                    {"deploy", "-H", "web1", "-d", "*.example.com", "-s", "NGINX", "--ca-path",
                     "relative//ca.pem", "--crt-path", "C:\\certs\\site.crt", "--cert-dir", domainDir()},
                    "n\n");
    EXPECT_EQ(splitAtPrompt(r.out).before, summary("web1", "deploy@203.0.113.10:22", "*.example.com", "NGINX",
                                                   {"relative//ca.pem", "C:\\certs\\site.crt",
                                                    "/etc/httpd/conf/ssl.key/*.example.com.key"}));
  }
}

TEST_F(DeployTest, EndsEarlyWithoutHostsOrDomains) {
  const std::string empty_config = home_ / "empty_config";
  WriteFile(empty_config, "# no hosts\n");
  const std::string missing = home_ / "missing_config";
  struct Row {
    std::string name;
    std::vector<std::string> args;
    std::string out;
  };
  const Row rows[] = {
      {"missing SSH config",
       {"--ssh-config", missing},
       "Failed to parse SSH config: open " + missing + ": no such file or directory\n"},
      {"no hosts to select", {"--ssh-config", empty_config}, "No hosts found in SSH config file\n"},
      {"unknown alias, no hosts",
       {"--ssh-config", empty_config, "-H", "web", "-d", kDomain},
       "Host 'web' not found in SSH config\nAvailable hosts:\n"},
      {"no domain directories",
       {"--host", "web"},
       "No certificate directories found in ~/.config/openssl/\n"
       "Please generate certificates first using 'keyferry new'\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"deploy"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    RunResult r = RunKeyferry(home_.path(), args, "y\n");
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(DeployTest, UnknownHostListsEveryAlias) {
  AppendSshConfig(home_.path(), "Host zeta\n    HostName 127.0.0.1\nHost alpha\nHost mid\n");
  RunResult r = RunKeyferry(home_.path(), {"deploy", "--host", "nope", "--domain", kDomain}, "y\n");
  std::vector<std::string> out = SplitLines(r.out);
  ASSERT_GE(out.size(), 2u) << r.out;
  EXPECT_EQ(out[0], "Host 'nope' not found in SSH config");
  EXPECT_EQ(out[1], "Available hosts:");
  EXPECT_THAT(std::vector<std::string>(out.begin() + 2, out.end()),
              UnorderedElementsAre("  - web", "  - zeta", "  - alpha", "  - mid"));
  EXPECT_EQ(r.out.back(), '\n');
}

// --- The selection lists at a terminal.

TEST_F(DeployTest, HostAndDomainAreChosenWithTheArrowKeys) {
  // Seven aliases, out of order: the list shows them sorted, five to a page.
  for (const char* alias : {"g-host", "c-host", "a-host", "f-host", "b-host", "e-host", "d-host"}) {
    AppendSshConfig(home_.path(),
                    SshConfigBlock(alias, server_->host(), server_->port(), CurrentUser(), key_->path));
  }
  PutDomainFiles(domainDir("a.example.com"), {"ca.pem", "cert.pem", "key.pem"}, SelfSigned("0aaa"));
  PutDomainFiles(domainDir("b.example.com"));
  PtyOptions o;
  o.args = {"deploy",     "--ca-path", files_.ca,         "--crt-path",   files_.crt,
            "--key-path", files_.key,  "--skip-validate", "--skip-reload"};
  o.env = {{"HOME", home_.path()}};
  PtyProcess p(o);
  ASSERT_TRUE(p.WaitFor("Select SSH host"));
  // The fifth row of the first page marks that more follow.
  ASSERT_TRUE(p.WaitFor("↓   e-host"));
  // Down six times: past the page end to the seventh alias (g-host), then up to f-host.
  p.Send("\x1b[B\x1b[B\x1b[B\x1b[B\x1b[B\x1b[B\x1b[A\r");
  ASSERT_TRUE(p.WaitFor("Select domain"));
  p.Send("\x1b[B\r");
  ASSERT_TRUE(p.WaitFor("Host: f-host (" + userAtServer() + ")\r\nDomain: b.example.com\r\n"));
  ASSERT_TRUE(p.WaitFor("Continue with deployment"));
  p.Send("y\r");
  ASSERT_TRUE(
      p.WaitFor("--- SSL certificate deployment completed successfully!\r\n"
                "  Domain: b.example.com\r\n"
                "  Server: f-host\r\n"));
  PtyExit e = p.Finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(ReadFileOr(files_.key), issued_->key);
  EXPECT_EQ(ReadFileOr(files_.crt), issued_->cert);
}

TEST_F(DeployTest, InterruptedSelectionsEndTheRun) {
  MakeDirs(domainDir());
  for (const char* f : {"ca.pem", "cert.pem", "key.pem"}) WriteFile(domainDir() + "/" + f, "");
  struct Row {
    std::vector<std::string> args;
    std::string label, keys, line;
  };
  const Row rows[] = {
      {{"deploy"}, "Select SSH host", "\x03", "Host selection cancelled: ^C"},
      {{"deploy", "--host", "web"}, "Select domain", "\x04", "Domain selection cancelled: ^D"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    PtyOptions o;
    o.args = row.args;
    o.env = {{"HOME", home_.path()}};
    PtyProcess p(o);
    ASSERT_TRUE(p.WaitFor(row.label));
    p.Send(row.keys);
    ASSERT_TRUE(p.WaitFor(row.line + "\r\n"));
    PtyExit e = p.Finish();
    EXPECT_EQ(e.status, 0);
    EXPECT_THAT(p.Output(), testing::Not(HasSubstr("=== SSL Certificate Deployment ===")));
  }
}

// --- The web-server operations on their own, over one connection.

class WebServerCommands : public DeployTest {
 protected:
  void SetUp() override {
    DeployTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    home_env_.emplace("HOME", home_.path());  // the known-hosts file of this test
    auto client = internal::NewSSHClient(internal::SSHConfig{.Host = "web",
                                                             .Hostname = server_->host(),
                                                             .User = CurrentUser(),
                                                             .Port = std::to_string(server_->port()),
                                                             .IdentityFile = key_->path});
    ASSERT_TRUE(client.has_value()) << client.error().message();
    client_.emplace(std::move(*client));
  }

  // Runs the operation and gives what it printed and its error message ("" on success).
  template <class F>
  std::pair<std::string, std::string> capture(F&& op) {
    testing::internal::CaptureStdout();
    platform::Status s = op(*client_);
    std::fflush(stdout);
    std::string out = testing::internal::GetCapturedStdout();
    return {out, s ? "" : s.error().message()};
  }

  void TearDown() override {
    client_.reset();
    home_env_.reset();
  }

  std::optional<internal::SSHClient> client_;
  std::optional<ScopedEnv> home_env_;
};

TEST_F(WebServerCommands, ServerTypeNamesSelectTheirCommands) {
  for (const char* name : {"nginx", "httpd", "apache2ctl"}) ScriptedTool(name, "  all fine\n", 0);
  ScriptedTool("systemctl", "", 0);
  struct Row {
    std::string name;
    std::string test;     // the test program run, "" for a rejected name
    std::string service;  // the service reloaded
  };
  const Row rows[] = {
      {"nginx", "nginx -t", "nginx"},
      {"NGINX", "nginx -t", "nginx"},
      {"httpd", "httpd -t", "httpd"},
      {"HTTPD", "httpd -t", "httpd"},
      {"apache", "httpd -t", "httpd"},
      {"Apache2", "apache2ctl -t", "apache2"},
      {" nginx", "", ""},
      {"ngx", "", ""},
      {"iis", "", ""},
      {"nginx ", "", ""},
      {"", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("server type " + testing::PrintToString(row.name));
    ::unlink(calls().c_str());
    auto [validate_out, validate_err] =
        capture([&](internal::SSHClient& c) { return internal::ValidateSSLConfig(c, row.name); });
    auto [reload_out, reload_err] =
        capture([&](internal::SSHClient& c) { return internal::ReloadWebServer(c, row.name); });
    if (row.test.empty()) {
      EXPECT_EQ(validate_out, "");
      EXPECT_EQ(validate_err, "unsupported server type: " + row.name);
      EXPECT_EQ(reload_out, "");
      EXPECT_EQ(reload_err, "unsupported server type: " + row.name);
      EXPECT_THAT(Calls(), IsEmpty());
      continue;
    }
    EXPECT_EQ(validate_out,
              "Validating " + row.name + " configuration...\nConfiguration is valid: all fine\n");
    EXPECT_EQ(validate_err, "");
    EXPECT_EQ(reload_out, "Reloading " + row.name + " service...\nService reloaded successfully: \n");
    EXPECT_EQ(reload_err, "");
    EXPECT_THAT(Calls(), ElementsAre(row.test, "systemctl reload " + row.service));
  }
}

TEST_F(WebServerCommands, ValidationAcceptsAFailingTestThatSaysTheSyntaxIsFine) {
  struct Row {
    std::string output;
    int status;
    bool valid;
  };
  const Row rows[] = {
      {"Syntax OK\n", 1, true},
      {"warning: something\nnginx: configuration file /x TEST IS SUCCESSFUL\n", 2, true},
      {"AH00526: Syntax error on line 3\n", 1, false},
      {"", 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.output);
    ScriptedTool("httpd", row.output, row.status);
    auto [out, err] = capture([](internal::SSHClient& c) { return internal::ValidateSSLConfig(c, "httpd"); });
    std::string trimmed(platform::TrimSpace(row.output));
    if (row.valid) {
      EXPECT_EQ(out, "Validating httpd configuration...\nConfiguration is valid: " + trimmed + "\n");
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(out, "Validating httpd configuration...\n");
      EXPECT_EQ(err, "configuration validation failed: command failed: Process exited with status " +
                         std::to_string(row.status) + ", output: " + row.output + "\nOutput: " + row.output);
    }
  }
}

TEST_F(WebServerCommands, ReloadFallsBackToServiceAndReportsWhenBothFail) {
  struct Row {
    int systemctl_status;
    int service_status;
    std::vector<std::string> calls;
  };
  const Row rows[] = {
      {0, 0, {"systemctl reload apache2"}},
      {1, 0, {"systemctl reload apache2", "service apache2 reload"}},
      {1, 3, {"systemctl reload apache2", "service apache2 reload"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "systemctl " << row.systemctl_status << ", service "
                                    << row.service_status);
    ::unlink(calls().c_str());
    ScriptedTool("systemctl", "systemctl says " + std::to_string(row.systemctl_status) + "\n",
                 row.systemctl_status);
    ScriptedTool("service", "\tservice says " + std::to_string(row.service_status) + " \n",
                 row.service_status);
    auto [out, err] = capture([](internal::SSHClient& c) { return internal::ReloadWebServer(c, "apache2"); });
    EXPECT_EQ(Calls(), row.calls);
    std::string combined = "systemctl says " + std::to_string(row.systemctl_status) + "\n";
    if (row.systemctl_status != 0) combined += "\tservice says " + std::to_string(row.service_status) + " \n";
    if (row.service_status == 0) {
      std::string trimmed(platform::TrimSpace(combined));
      EXPECT_EQ(out, "Reloading apache2 service...\nService reloaded successfully: " + trimmed + "\n");
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(out, "Reloading apache2 service...\n");
      EXPECT_EQ(err, "failed to reload service: command failed: Process exited with status 3, output: " +
                         combined + "\nOutput: " + combined);
    }
  }
}

}  // namespace
