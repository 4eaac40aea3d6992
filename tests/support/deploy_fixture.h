// The fixture of the deploy suites: one sshd for a suite, a fresh HOME, remote directory and remote
// tools per test, certificates from a throwaway CA, and real nginx and Apache servers.
//
// The remote shell of the test server finds a tools directory first on its PATH (the fixture's
// sshd sets that PATH for every session). It holds:
// - sudo: execs the real sudo with that PATH, which sudo's secure_path would otherwise drop; it
//   logs the operation of the remote script it runs, and can hold one back (Gate);
// - nginx, apache2ctl, httpd, systemctl, service: each logs its command line to calls.log and
//   then does what the test wrote into it. By default they fail, so no system web server or
//   service manager is ever reached.
#pragma once

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/helper/remote_script.h"
#include "support/harness.h"
#include "support/sshd.h"

namespace testing_support {

inline constexpr char kDomain[] = "shop.example.com";
inline constexpr char kEmail[] = "admin@example.com";

// --- Processes and ports.

inline std::string commandLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line = program;
  for (const auto& a : args) line += " " + a;
  return line;
}

// Runs a program to its end; throws with its output when it fails.
inline std::string mustRun(const std::string& program, std::vector<std::string> args,
                    std::optional<std::string> stdin_data = std::nullopt) {
  RunOptions o;
  o.program = program;
  o.args = std::move(args);
  o.stdin_data = std::move(stdin_data);
  RunResult r = Run(o);
  if (r.status != 0) throw std::runtime_error(commandLine(program, o.args) + " failed: " + r.out + r.err);
  return r.out;
}

inline int freeLoopbackPort() {
  int port = FreeLoopbackPort();
  if (port == 0) throw std::runtime_error("no free port");
  return port;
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

// A throwaway certificate authority: a root, or an intermediate that a root signed.
class TestCA {
 public:
  TestCA() {
    Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir_ / "ca.key", "-out",
             dir_ / "ca.pem", "-subj", "/CN=keyferry test CA", "-days", "2"});
  }
  explicit TestCA(const TestCA& root) {
    Openssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", dir_ / "ca.key", "-out",
             dir_ / "ca.csr", "-subj", "/CN=keyferry test intermediate"});
    WriteFile(dir_ / "ext.cnf", "[ v3 ]\nbasicConstraints = critical, CA:true\nkeyUsage = keyCertSign, cRLSign\n");
    Openssl({"x509", "-req", "-in", dir_ / "ca.csr", "-CA", root.dir_ / "ca.pem", "-CAkey", root.dir_ / "ca.key",
             "-set_serial", "0x77", "-days", "2", "-extfile", dir_ / "ext.cnf", "-extensions", "v3", "-out",
             dir_ / "ca.pem"});
  }
  std::string Pem() const { return ReadFileOr(dir_ / "ca.pem"); }
  // The CSR signed into a certificate with the given serial (hex digits).
  std::string Sign(const std::string& csr_path, const std::string& serial) const {
    Openssl({"x509", "-req", "-in", csr_path, "-CA", dir_ / "ca.pem", "-CAkey", dir_ / "ca.key",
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
inline KeyPair SelfSigned(const std::string& serial) {
  TempDir dir;
  Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir / "k.pem", "-out", dir / "c.pem",
           "-subj", std::string("/CN=") + kDomain, "-set_serial", "0x" + serial, "-days", "2"});
  return {ReadFileOr(dir / "k.pem"), ReadFileOr(dir / "c.pem")};
}

// A key and its certificate signed by the CA.
inline KeyPair Issued(const TestCA& ca, const std::string& serial) {
  TempDir dir;
  Openssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", dir / "k.pem", "-out", dir / "r.csr",
           "-subj", std::string("/CN=") + kDomain});
  return {ReadFileOr(dir / "k.pem"), ca.Sign(dir / "r.csr", serial)};
}

// "serial=1001" of the certificate that a TLS client sees on the port.
inline std::string servedSerial(int port) {
  RunOptions o;
  o.program = "/usr/bin/openssl";
  o.args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-servername", kDomain};
  o.stdin_data = "";
  RunResult r = Run(o);
  if (r.out.find("-----BEGIN CERTIFICATE-----") == std::string::npos) return "no certificate: " + r.err;
  std::string serial = Openssl({"x509", "-noout", "-serial"}, r.out);
  while (!serial.empty() && serial.back() == '\n') serial.pop_back();
  return serial;
}

// The subjects of the certificates a TLS client gets on the port, the server's first.
inline std::vector<std::string> servedChain(int port) {
  RunOptions o;
  o.program = "/usr/bin/openssl";
  o.args = {"s_client", "-showcerts", "-connect", "127.0.0.1:" + std::to_string(port), "-servername", kDomain};
  o.stdin_data = "";
  RunResult r = Run(o);
  std::vector<std::string> subjects;
  for (const std::string& line : SplitLines(r.out)) {
    // " 0 s:CN = shop.example.com" under "Certificate chain".
    const size_t s = line.find(" s:");
    if (s != std::string::npos && line.find_first_not_of(" 0123456789") == s + 1) subjects.push_back(line.substr(s + 3));
  }
  return subjects;
}

// servedChain once it holds `n` certificates and the first one's subject holds `leaf`, or when the
// bound has passed: an old worker may still answer after a reload.
inline std::vector<std::string> awaitServedChain(int port, size_t n, const std::string& leaf) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::vector<std::string> seen = servedChain(port);
  while ((seen.size() != n || seen[0].find(leaf) == std::string::npos) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seen = servedChain(port);
  }
  return seen;
}

// A reloaded server finishes its old workers in the background: wait for the new certificate.
// The bound only guards against a hang.
inline std::string awaitServedSerial(int port, const std::string& want) {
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

inline RemoteFiles remoteFilesUnder(const std::string& dir) {
  return {dir + "/certs/ca-chain.pem", dir + "/certs/shop.example.com.crt",
          dir + "/private/shop.example.com.key"};
}

inline std::string quoted(const std::string& path) { return "'" + path + "'"; }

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

// The prompt's line is the first after the summary's KEY line that looks like one.
inline Dialogue splitAtPrompt(const std::string& out) {
  const size_t key = out.find("\n  KEY: ");
  size_t line = key == std::string::npos ? key : out.find('\n', key + 1);
  while (line != std::string::npos) {
    const size_t end = out.find('\n', line + 1);
    if (end == std::string::npos) break;
    const std::string prompt = out.substr(line + 1, end - line - 1);
    for (const char* shown :
         {"Continue with deployment: y", "Continue with deployment: Y", "x Continue with deployment: ", ""}) {
      if (prompt == shown) return {out.substr(0, line + 1), out.substr(end + 1)};
    }
    line = end;
  }
  return {out, "<no prompt>"};
}

inline std::string summary(const std::string& host, const std::string& user_host_port, const std::string& domain,
                    const std::string& server, const RemoteFiles& f) {
  return fmt::format(
      "\n=== SSL Certificate Deployment ===\nHost: {} ({})\nDomain: {}\nServer Type: {}\n"
      "\nRemote paths:\n  CA:  {}\n  CRT: {}\n  KEY: {}\n",
      host, user_host_port, domain, server, f.ca, f.crt, f.key);
}

// The end of a run that did what was asked; without a reload the certificate is not active yet.
inline std::string banner(const std::string& domain, const std::string& host, bool reloaded = true) {
  return fmt::format(
      "\n--- SSL certificate deployment completed successfully!\n  Domain: {}\n  Server: {}\n\n{}\n", domain, host,
      reloaded ? "The new SSL certificate is now active."
               : "The new files are in place; the web server uses them once it is reloaded.");
}

// The line that says the server on the loopback port serves the certificate of the file, with
// its fingerprint and expiry as openssl tells them.
inline std::string ServedLine(int port, const std::string& cert) {
  std::string fp = mustRun("/usr/bin/openssl", {"x509", "-noout", "-fingerprint", "-sha256", "-in", cert});
  fp = fp.substr(fp.find('=') + 1);
  std::string end =
      mustRun("/usr/bin/openssl", {"x509", "-noout", "-enddate", "-dateopt", "iso_8601", "-in", cert});
  end = end.substr(end.find('=') + 1);  // "2026-12-19 14:04:33Z"
  while (!fp.empty() && fp.back() == '\n') fp.pop_back();
  while (!end.empty() && (end.back() == '\n' || end.back() == 'Z')) end.pop_back();
  return fmt::format("Serving the new certificate on 127.0.0.1:{}: SHA-256 {}, expires {} UTC\n", port, fp, end);
}

// The line for a file the server holds already.
inline std::string keptLine(const std::string& remote, const std::string& local) {
  return "Leaving " + remote + " as it is: it already holds " + local + "\n";
}

// The lines of one upload; a first-time upload has nothing to back up.
inline std::string uploadLines(const std::string& local, const std::string& remote, bool existed) {
  std::string out = fmt::format("Backing up {}...\n", remote);
  if (!existed) {
    out += fmt::format(
        "Warning: Could not backup {0} (file might not exist): failed to backup file: {0} does not exist\n",
        remote);
  }
  return out + fmt::format("Uploading {} to {}...\n", local, remote);
}

inline size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Upload files in the remote /tmp (this machine's) that hold one of the contents. Other test runs
// on the machine come and go there too; they upload other keys and certificates.
inline std::vector<std::string> UploadsHolding(const std::vector<std::string>& contents) {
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
    for (const std::string& name : DirNames(tools_->path())) {
      if (name.starts_with("gate-") || name.starts_with("at-") || name.starts_with("abort-")) {
        ::unlink((*tools_ / name).c_str());
      }
    }
    WriteFile(*tools_ / "sudo", SudoWrapper(), 0755);
    for (const char* name : {"nginx", "apache2ctl", "httpd", "systemctl", "service"}) {
      Tool(name, "echo \"$0: not set up by this test\" >&2; exit 127");
    }
    // Stand-ins a test put in front of the system's own tools.
    ::unlink((*tools_ / "chown").c_str());
  }

  // The remote sudo: logs the remote script's operation (or the command line of anything else),
  // waits while the test holds the operation back, runs it with the real sudo and logs its end.
  // With the file sudo-chatter in the tools it first complains as a misconfigured host's sudo
  // does and greets as a login script might. A user other than root gets sudo as it comes.
  static std::string SudoWrapper() {
    const std::string t = quoted(tools_->path());
    const std::string log = quoted(sudoLog());
    return "#!/bin/sh\n"
           "[ \"$1\" = -n ] && shift\n"
           "if [ \"$1 $2\" = '/bin/sh -c' ]; then op=$5; else op=\"$*\"; fi\n"
           "printf '%s\\n' \"$op\" >> " + log + "\n"
           "if [ -e " + t + "/sudo-chatter ]; then\n"
           "  echo 'sudo: unable to resolve host web1: Name or service not known' >&2\n"
           "  echo 'Welcome to web1'\n"
           "fi\n"
           "if [ -e " + t + "/gate-$op ]; then\n"
           "  : > " + t + "/at-$op\n"
           "  while [ -e " + t + "/gate-$op ]; do sleep 0.02; done\n"
           "  if [ -e " + t + "/abort-$op ]; then printf 'end %s\\n' \"$op\" >> " + log + "; exit 1; fi\n"
           "fi\n"
           "if [ \"$(id -u)\" = 0 ]; then\n"
           "  /usr/bin/sudo -n /usr/bin/env PATH=" + quoted(remotePath()) + " \"$@\"\n"
           "else\n"
           "  /usr/bin/sudo -n \"$@\"\n"
           "fi\n"
           "st=$?\n"
           "printf 'end %s\\n' \"$op\" >> " + log + "\n"
           "exit $st\n";
  }
  // Waits until the remote operation has ended (30 s at most, against a hang).
  static bool Ended(const std::string& op) {
    for (int i = 0; i < 3000; ++i) {
      for (const std::string& line : SplitLines(ReadFileOr(sudoLog(), ""))) {
        if (line == "end " + op) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Shell text that holds the remote step `name` back while the test holds the file gate-NAME:
  // it marks its arrival with at-NAME, and with abort-NAME there it exits 1 instead of going on.
  static std::string Gate(const std::string& name) {
    const std::string t = quoted(tools_->path());
    return "if [ -e " + t + "/gate-" + name + " ]; then : > " + t + "/at-" + name + "; while [ -e " + t +
           "/gate-" + name + " ]; do sleep 0.02; done; fi\n"
           "[ -e " + t + "/abort-" + name + " ] && exit 1\n";
  }
  // Holds the remote step back from its next run on, until Release.
  static void Hold(const std::string& name) { WriteFile(*tools_ / ("gate-" + name), ""); }
  static void Release(const std::string& name, bool abort = false) {
    if (abort) WriteFile(*tools_ / ("abort-" + name), "");
    ::unlink((*tools_ / ("gate-" + name)).c_str());
  }
  // Waits until the held step has arrived (30 s at most, against a hang).
  static bool Arrived(const std::string& name) {
    for (int i = 0; i < 3000; ++i) {
      if (PathExists(*tools_ / ("at-" + name))) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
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
    ASSERT_THAT(r.out, testing::HasSubstr("--- CSR generated successfully!")) << r.out;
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
    // Nothing serves TLS for most tests: the served certificate is checked where a test asks.
    if (std::find(extra.begin(), extra.end(), "--tls-port") == extra.end()) args.push_back("--skip-tls-check");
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
  // Upload files of this test's targets left in /tmp with the content of one of the domain's files.
  std::vector<std::string> LeftUploads() const {
    std::vector<std::string> left;
    for (const std::string& name : UploadsHolding({ReadFileOr(domainDir() + "/ca.pem"),
                                                   ReadFileOr(domainDir() + "/cert.pem"),
                                                   ReadFileOr(domainDir() + "/key.pem")})) {
      for (const std::string& path : {files_.ca, files_.crt, files_.key}) {
        if (name.ends_with("-" + internal::remote::NameTarget(path, "", "").hash)) left.push_back(name);
      }
    }
    return left;
  }

  // Names beside the remote files that a deployment stages its copies under.
  std::vector<std::string> StagedCopies() const {
    std::vector<std::string> found;
    for (const std::string& path : {files_.ca, files_.crt, files_.key}) {
      const std::string dir = path.substr(0, path.rfind('/'));
      for (const std::string& name : DirNames(dir)) {
        if (name.starts_with(".keyferry-")) found.push_back(dir + "/" + name);
      }
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
  }

  // What must hold after every way a deployment can end: the live key belongs to the live
  // certificate, and nothing of the run is left in /tmp or beside the targets.
  void ExpectConsistentAndClean() const {
    EXPECT_EQ(PublicKeyOf(files_.key, "pkey"), PublicKeyOf(files_.crt, "x509"));
    EXPECT_THAT(LeftUploads(), testing::IsEmpty());
    EXPECT_THAT(StagedCopies(), testing::IsEmpty());
  }
  // The public key of a key ("pkey") or certificate ("x509") file, by openssl.
  static std::string PublicKeyOf(const std::string& path, const std::string& kind) {
    RunOptions o;
    o.program = "/usr/bin/openssl";
    o.args = kind == "x509" ? std::vector<std::string>{"x509", "-noout", "-pubkey", "-in", path}
                            : std::vector<std::string>{"pkey", "-pubout", "-in", path};
    RunResult r = testing_support::Run(o);
    return r.status == 0 ? r.out : "unreadable " + path + ": " + r.err;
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


}  // namespace testing_support
