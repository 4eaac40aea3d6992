/*
 * Runs a private OpenSSH server on loopback for tests and writes the files its clients need.
 * Sshd::Start prepares the server directory with a new Ed25519 host key, an empty authorized_keys
 * and a home directory. launch then writes a config for a free port, forks sshd in the foreground
 * and polls until the port accepts. MakeClientKey makes client keys in several file formats with
 * ssh-keygen or openssl and finds their public lines, which Authorize appends to authorized_keys.
 * SshdSuite keeps one server and one key in static members for a whole gtest suite.
 */
#include "support/sshd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace testing_support {

namespace {

constexpr const char* kSshdPath = "/usr/sbin/sshd";

// The program's path on $PATH.
std::string findProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  // An unset or empty PATH falls back to a fixed list.
  std::string dirs = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // The <= lets the entry after the last colon be tried as well.
  while (start <= dirs.size()) {
    size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    std::string candidate = dirs.substr(start, colon - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  throw std::runtime_error(name + " not found on PATH");
}

// Runs a tool and gives its standard output; throws when it fails.
std::string tool(const std::string& name, std::vector<std::string> args,
                 std::optional<std::string> stdin_data = std::nullopt) {
  RunOptions o;
  o.program = findProgram(name);
  o.args = std::move(args);
  o.stdin_data = std::move(stdin_data);
  RunResult r = Run(o);
  // A nonzero exit status throws with the command line and the tool's standard error.
  if (r.status != 0) {
    std::string line = name;
    for (const auto& a : o.args) line += " " + a;
    throw std::runtime_error(line + " failed: " + r.err);
  }
  return r.out;
}

// "<type> <base64>" from an OpenSSH public-key line, without its comment.
std::string keyFields(const std::string& line) {
  // Keeps the text up to the second space or newline, so "ssh-ed25519 AAAA comment\n" gives
  // "ssh-ed25519 AAAA"; a line with no space comes back whole.
  size_t first = line.find(' ');
  if (first == std::string::npos) return line;
  size_t second = line.find_first_of(" \n", first + 1);
  return line.substr(0, second);
}

// The SSH wire string: a 4-byte big-endian length, then the bytes. "ssh-ed25519" gets the length
// 11.
std::string putString(std::string_view s) {
  std::string out;
  uint32_t n = static_cast<uint32_t>(s.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  out += s;
  return out;
}

// ssh-keygen cannot read Ed25519 keys in PKCS#8 form; the public key is the last 32 bytes of
// the DER SubjectPublicKeyInfo.
std::string ed25519Pkcs8PublicLine(const std::string& path) {
  std::string der = tool("openssl", {"pkey", "-in", path, "-pubout", "-outform", "DER"});
  if (der.size() < 32) throw std::runtime_error("short Ed25519 public key");
  // The blob is the SSH public-key encoding, the type string followed by the key string; base64 of
  // it is what an OpenSSH public line carries.
  std::string blob = putString("ssh-ed25519") + putString(der.substr(der.size() - 32));
  std::string b64 = tool("openssl", {"base64", "-A"}, blob);
  while (!b64.empty() && (b64.back() == '\n' || b64.back() == '\r')) b64.pop_back();
  return "ssh-ed25519 " + b64;
}

// Port 0 lets the kernel pick one that is free right now.
}  // namespace

// The socket is closed before returning, so the port is free again but not reserved; Start retries
// for that reason.
int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// connect succeeds only when something is listening on the port.
bool LoopbackPortAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string_view KeyKindName(KeyKind kind) {
  switch (kind) {
    case KeyKind::kEd25519:
      return "OpenSSH ed25519";
    case KeyKind::kEcdsa:
      return "OpenSSH ecdsa";
    case KeyKind::kRsa:
      return "OpenSSH rsa";
    case KeyKind::kRsaPkcs1:
      return "RSA PKCS#1";
    case KeyKind::kRsaPkcs8:
      return "RSA PKCS#8";
    case KeyKind::kEcSec1:
      return "EC SEC 1";
    case KeyKind::kEcPkcs8:
      return "EC PKCS#8";
    case KeyKind::kEd25519Pkcs8:
      return "Ed25519 PKCS#8";
    case KeyKind::kDsa:
      return "DSA";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

// Removes old key files first, so nothing from an earlier run is left next to the new key or read
// as its .pub file.
ClientKey MakeClientKey(const std::string& path, KeyKind kind, const std::string& passphrase) {
  ::unlink(path.c_str());
  ::unlink((path + ".pub").c_str());
  // An empty passphrase means no encryption; ssh-keygen gets it as -N "" too.
  const bool encrypt = !passphrase.empty();
  const std::string pass = "pass:" + passphrase;
  auto sshKeygen = [&](std::vector<std::string> type) {
    std::vector<std::string> args = {"-q", "-N", passphrase, "-C", "keyferry-test", "-f", path};
    args.insert(args.end(), type.begin(), type.end());
    tool("ssh-keygen", args);
  };
  switch (kind) {
    case KeyKind::kEd25519:
      sshKeygen({"-t", "ed25519"});
      break;
    case KeyKind::kEcdsa:
      sshKeygen({"-t", "ecdsa", "-b", "256"});
      break;
    case KeyKind::kRsa:
      sshKeygen({"-t", "rsa", "-b", "2048"});
      break;
    case KeyKind::kRsaPkcs1:
      if (encrypt) {
        tool("openssl", {"genrsa", "-traditional", "-aes128", "-passout", pass, "-out", path, "2048"});
      } else {
        tool("openssl", {"genrsa", "-traditional", "-out", path, "2048"});
      }
      break;
    case KeyKind::kRsaPkcs8:
    case KeyKind::kEcPkcs8:
    case KeyKind::kEd25519Pkcs8: {
      std::vector<std::string> args = {"genpkey", "-out", path};
      if (kind == KeyKind::kRsaPkcs8)
        args.insert(args.end(), {"-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048"});
      if (kind == KeyKind::kEcPkcs8)
        args.insert(args.end(), {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256"});
      if (kind == KeyKind::kEd25519Pkcs8) args.insert(args.end(), {"-algorithm", "ed25519"});
      if (encrypt) args.insert(args.end(), {"-aes-128-cbc", "-pass", pass});
      tool("openssl", args);
      break;
    }
    case KeyKind::kEcSec1: {
      // The unencrypted SEC 1 key comes on standard output; to encrypt it, openssl ec reads it
      // from standard input.
      std::string plain = tool("openssl", {"ecparam", "-name", "prime256v1", "-genkey", "-noout"});
      if (encrypt) {
        tool("openssl", {"ec", "-aes128", "-passout", pass, "-out", path}, plain);
      } else {
        WriteFile(path, plain, 0600);
      }
      break;
    }
    case KeyKind::kDsa: {
      // The generated key is piped into openssl pkey, which writes it in traditional form.
      std::string pkcs8 = tool("openssl", {"dsaparam", "-genkey", "-noout", "1024"});
      std::vector<std::string> args = {"pkey", "-traditional", "-out", path};
      if (encrypt) args.insert(args.end(), {"-aes128", "-passout", pass});
      tool("openssl", args, pkcs8);
      break;
    }
  }
  ::chmod(path.c_str(), 0600);

  ClientKey key{.path = path};
  // Encrypted keys keep an empty public line, so Authorize rejects them.
  if (encrypt) return key;
  switch (kind) {
    case KeyKind::kEd25519:
    case KeyKind::kEcdsa:
    case KeyKind::kRsa:
      // The OpenSSH kinds use the .pub file that ssh-keygen wrote next to the key.
      key.public_line = keyFields(ReadFileOr(path + ".pub", ""));
      break;
    case KeyKind::kEd25519Pkcs8:
      key.public_line = ed25519Pkcs8PublicLine(path);
      break;
    default:
      // The other PEM kinds get their public line from ssh-keygen -y reading the private key.
      key.public_line = keyFields(tool("ssh-keygen", {"-y", "-f", path}));
      break;
  }
  return key;
}

std::string CurrentUser() {
  const passwd* pw = ::getpwuid(::getuid());
  if (pw == nullptr) throw std::runtime_error("no passwd entry for the current user");
  return pw->pw_name;
}

bool Sshd::Installed() { return ::access(kSshdPath, X_OK) == 0; }

void SshdSuite::StartServer(const SshdOptions& options) {
  // Without sshd nothing starts; SetUp then skips each test.
  if (!Sshd::Installed()) return;
  server_ = Sshd::Start(options, &start_error_);
  // On failure server_ stays null and start_error_ holds the reason, which SetUp reports.
  if (!server_) return;
  keys_ = std::make_unique<TempDir>();
  key_ = MakeClientKey(*keys_ / "id_ed25519", KeyKind::kEd25519);
  server_->Authorize(*key_);
}

void SshdSuite::StopServer() {
  // The server stops first, then the key and the directory holding it go.
  server_.reset();
  key_.reset();
  keys_.reset();
}

void SshdSuite::SetUp() {
  if (!Sshd::Installed()) GTEST_SKIP() << "the OpenSSH server (" << kSshdPath << ") is not installed";
  ASSERT_NE(server_, nullptr) << "sshd did not start: " << start_error_;
}

std::unique_ptr<Sshd> Sshd::Start(const SshdOptions& options, std::string* error) {
  // The constructor is private, so an Sshd exists only through Start; its TempDir is made with it.
  std::unique_ptr<Sshd> server(new Sshd());
  try {
    // sshd insists on its privilege-separation directory.
    if (::mkdir("/run/sshd", 0755) != 0 && errno != EEXIST) {
      *error = "cannot create /run/sshd";
      return nullptr;
    }
    const std::string key = server->dir() + "/host_ed25519";
    // -N "" leaves the host key without a passphrase.
    tool("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-C", "keyferry-test-host", "-f", key});
    server->host_key_ = keyFields(ReadFileOr(key + ".pub", ""));
    // Every server starts with no authorized keys; Authorize adds them.
    WriteFile(server->dir() + "/authorized_keys", "", 0600);
    MakeDirs(server->dir() + "/home");
  } catch (const std::exception& e) {
    *error = e.what();
    return nullptr;
  }
  // Another process can take the port between the probe and sshd's bind; try a few.
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Each launch picks a new port; error keeps the reason for the last failure.
    if (server->launch(options, error)) return server;
  }
  return nullptr;
}

bool Sshd::launch(const SshdOptions& options, std::string* error) {
  port_ = FreeLoopbackPort();
  const std::string& d = dir();
  // HOME keeps remote commands away from the test user's slow shell start-up files. sshd
  // honours only the first SetEnv line, so every variable goes on that one.
  std::string env = "SetEnv HOME=" + d + "/home";
  // PATH is quoted so the value may hold spaces.
  if (!options.path.empty()) env += " \"PATH=" + options.path + "\"";
  // Every path in the config points into the server's own directory; StrictModes no keeps sshd
  // from checking the ownership and modes of those files.
  std::string config = fmt::format(
      "ListenAddress {0}\n"
      "Port {1}\n"
      "HostKey {2}/host_ed25519\n"
      "PidFile {2}/sshd.pid\n"
      "AuthorizedKeysFile {2}/authorized_keys\n"
      "PermitRootLogin prohibit-password\n"
      "PubkeyAuthentication yes\n"
      "PasswordAuthentication no\n"
      "KbdInteractiveAuthentication no\n"
      "UsePAM no\n"
      "StrictModes no\n"
      "{3}\n",
      host_, port_, d, env);
  if (options.sftp) config += "Subsystem sftp internal-sftp\n";
  WriteFile(d + "/sshd_config", config, 0600);

  // Everything the child needs is prepared before fork: it must not allocate.
  const std::string log = d + "/sshd.log";
  const std::string cfg = d + "/sshd_config";
  pid_t pid = ::fork();
  if (pid < 0) {
    *error = "fork failed";
    return false;
  }
  // The child sends standard input to /dev/null and standard output and error to sshd.log. -D
  // keeps sshd in the foreground, so pid is the server itself, and -e sends its log to standard
  // error, which Log reads.
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execl(kSshdPath, kSshdPath, "-D", "-e", "-f", cfg.c_str(), static_cast<char*>(nullptr));
    // Reached only when exec fails; _exit skips the exit handlers copied from the parent.
    _exit(127);
  }
  // Wait until the port accepts or sshd gives up; the bound only guards against a hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // A child that has already exited is reaped here and reported with its log.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      *error = "sshd exited: " + Log();
      return false;
    }
    if (LoopbackPortAccepts(port_)) {
      // pid_ is set only once the port accepts, so the destructor signals only a running server.
      pid_ = pid;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  *error = "sshd did not start listening: " + Log();
  // On timeout the child is terminated and reaped before reporting.
  return false;
}

Sshd::~Sshd() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // waitpid is retried after EINTR so the stopped child is always reaped.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

std::string Sshd::KnownHostsLine() const {
  // Uses the bracketed [host]:port form that known_hosts needs for a port other than 22.
  return "[" + host_ + "]:" + std::to_string(port_) + " " + host_key_ + "\n";
}

void Sshd::WriteKnownHosts(const std::string& home) const {
  MakeDirs(home + "/.ssh");
  WriteFile(home + "/.ssh/known_hosts", KnownHostsLine(), 0644);
}

void Sshd::Authorize(const ClientKey& key) const {
  if (key.public_line.empty()) throw std::runtime_error("key without a public line: " + key.path);
  // Appends, so several keys can be let in; the same key added twice gets two lines.
  std::ofstream out(dir() + "/authorized_keys", std::ios::app);
  out << key.public_line << "\n";
  if (!out) throw std::runtime_error("cannot write authorized_keys");
}

std::string Sshd::Log() const { return ReadFileOr(dir() + "/sshd.log", ""); }

std::string SshConfigBlock(std::string_view alias, std::string_view hostname, int port, std::string_view user,
                           std::string_view identity_file) {
  // Empty strings and port 0 leave their lines out.
  std::string out = "Host " + std::string(alias) + "\n";
  if (!hostname.empty()) out += "    HostName " + std::string(hostname) + "\n";
  if (port != 0) out += "    Port " + std::to_string(port) + "\n";
  if (!user.empty()) out += "    User " + std::string(user) + "\n";
  if (!identity_file.empty()) out += "    IdentityFile " + std::string(identity_file) + "\n";
  return out;
}

void AppendSshConfig(const std::string& home, std::string_view text) {
  MakeDirs(home + "/.ssh");
  // Appends, so a test can add several Host blocks one after another.
  std::ofstream out(home + "/.ssh/config", std::ios::app | std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + home + "/.ssh/config");
}

}  // namespace testing_support
