// The remote session against a real OpenSSH server on 127.0.0.1.
#include <arpa/inet.h>
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/helper/ssh.h"
#include "support/harness.h"
#include "support/small_fs.h"
#include "support/sshd.h"

namespace {

using internal::CommandResult;
using internal::NewSSHClient;
using internal::SSHClient;
using internal::SSHConfig;
using testing::HasSubstr;
using testing::StartsWith;
using namespace testing_support;

// Open descriptors of this process: nothing may stay open after a client is gone.
size_t openFds() {
  // Counts the entries of /proc/self/fd. The total includes "." and ".." and the descriptor
  // opendir holds, but that offset is the same on every call, so only comparisons between two
  // calls mean anything.
  size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// Writes the public key line to a temporary file and asks ssh-keygen for its SHA256 fingerprint.
// It returns the token from "SHA256:" up to the next space, which is how the client's errors quote
// the server key. If the text has no "SHA256:", find gives npos and substr throws
// std::out_of_range.
std::string fingerprint(const std::string& public_line) {
  TempDir dir;
  WriteFile(dir / "key.pub", public_line + "\n");
  RunOptions o;
  o.program = "/usr/bin/ssh-keygen";
  o.args = {"-l", "-E", "sha256", "-f", dir / "key.pub"};
  std::string out = testing_support::Run(o).out;  // "256 SHA256:... comment (ED25519)"
  size_t start = out.find("SHA256:");
  return out.substr(start, out.find(' ', start) - start);
}

class SSHSession : public SshdSuite {
 protected:
  // Returns before touching HOME when the base setup skipped or failed. Otherwise HOME points at
  // home_ for the whole test, and its known_hosts holds the server's key, so config() connects
  // without any further setup.
  void SetUp() override {
    SshdSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    home_guard_.emplace("HOME", home_.path());
    server_->WriteKnownHosts(home_.path());
  }

  // Describes the local test server under the alias "test", with the fixture's authorized key
  // unless another identity file is given.
  SSHConfig config(const std::string& identity_file = key_->path) const {
    return SSHConfig{.host = "test",
                     .hostname = server_->host(),
                     .user = CurrentUser(),
                     .port = std::to_string(server_->port()),
                     .identity_file = identity_file};
  }

  // A failed connection is thrown, so gtest reports it as a failure of the test that called this.
  SSHClient connect() {
    auto client = NewSSHClient(config());
    if (!client) throw std::runtime_error(client.error().message());
    return std::move(*client);
  }

  std::string knownHosts() const { return ReadFileOr(home_ / ".ssh/known_hosts"); }

  TempDir home_;
  TempDir remote_;  // the "remote" file system is this machine's
  std::optional<ScopedEnv> home_guard_;
};

// The Host * block comes first and names another user. The login must still run as the current
// user, so that earlier block must not replace the entry's user. "~/" is expanded against the
// redirected HOME.
TEST_F(SSHSession, ConnectsWithAnEntryOfTheUsersConfig) {
  // The key lives in ~/.ssh and the entry names it with "~/", as users write it.
  MakeDirs(home_ / ".ssh");
  WriteFile(home_ / ".ssh/id_deploy", ReadFileOr(key_->path), 0600);
  AppendSshConfig(home_.path(), "Host *\n    User nobody\n");
  AppendSshConfig(home_.path(),
                  SshConfigBlock("web", server_->host(), server_->port(), CurrentUser(), "~/.ssh/id_deploy"));
  auto parsed = internal::ParseSSHConfig(home_ / ".ssh/config");
  ASSERT_FALSE(parsed.error.has_value()) << parsed.error->message();
  ASSERT_EQ(parsed.hosts->count("web"), 1u);
  const SSHConfig& entry = parsed.hosts->at("web");
  EXPECT_EQ(entry.port, std::to_string(server_->port()));
  EXPECT_EQ(entry.identity_file, home_ / ".ssh/id_deploy");

  auto client = NewSSHClient(entry);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  EXPECT_EQ(client->ExecuteCommand("id -un").output, CurrentUser() + "\n");
}

// Output holds both streams merged in arrival order. The known_hosts file is compared at the end
// to prove that running commands never writes to it.
TEST_F(SSHSession, RunsCommandsWithBothStreamsInArrivalOrder) {
  const std::string known_hosts = knownHosts();
  SSHClient client = connect();
  // The pauses let sshd forward each write before the next one is made.
  CommandResult r = client.ExecuteCommand("echo out1; sleep 0.3; echo err1 >&2; sleep 0.3; echo out2");
  EXPECT_FALSE(r.error.has_value()) << r.error->message();
  EXPECT_EQ(r.output, "out1\nerr1\nout2\n");

  // Standard input is closed at once, so a command that reads it does not wait.
  r = client.ExecuteCommand("cat; echo done");
  EXPECT_FALSE(r.error.has_value());
  EXPECT_EQ(r.output, "done\n");

  // Every backslash of the command line becomes a slash.
  r = client.ExecuteCommand("printf '%s' '\\etc\\ssl\\site.key'");
  EXPECT_EQ(r.output, "/etc/ssl/site.key");

  // One session per command: nothing carries over.
  r = client.ExecuteCommand("cd /; export X=1");
  EXPECT_FALSE(r.error.has_value());
  r = client.ExecuteCommand("echo \"$X\"");
  EXPECT_EQ(r.output, "\n");
  EXPECT_EQ(knownHosts(), known_hosts);
}

// A signal's exit status is 128 plus the signal number: TERM is 15, giving 143, and KILL is 9,
// giving 137. The error message repeats whatever output came before, including stderr, as "oops"
// shows.
TEST_F(SSHSession, FailedCommandsCarryExitStatusAndOutput) {
  SSHClient client = connect();
  struct Case {
    std::string command;
    std::string output;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"echo line; exit 1", "line\n", "command failed: Process exited with status 1, output: line\n"},
      {"echo oops >&2; exit 42", "oops\n", "command failed: Process exited with status 42, output: oops\n"},
      {"kill -TERM $$", "", "command failed: Process exited with status 143 from signal TERM, output: "},
      {"echo partial; kill -KILL $$", "partial\n",
       "command failed: Process exited with status 137 from signal KILL, output: partial\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    CommandResult r = client.ExecuteCommand(c.command);
    EXPECT_EQ(r.output, c.output);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->message(), c.error);
  }
  // The session still works after failures.
  EXPECT_EQ(client.ExecuteCommand("echo ok").output, "ok\n");
}

// The entry name uses the "[host]:port" form because the server listens on a port other than 22.
// server_key is the type followed by the fingerprint, as the client quotes it. The hash run
// rewrites the file in place with hashed host names and leaves a ".old" copy.
TEST_F(SSHSession, HostKeyMustMatchKnownHosts) {
  const std::string port = std::to_string(server_->port());
  const std::string name = "[127.0.0.1]:" + port;
  const std::string path = home_ / ".ssh/known_hosts";
  const std::string server_key = "ssh-ed25519 " + fingerprint(server_->hostKey());
  const std::string other_key = MakeClientKey(home_ / "other", KeyKind::kEd25519).public_line;
  const std::string rsa_key = MakeClientKey(home_ / "rsa", KeyKind::kRsa).public_line;
  RunOptions hash;
  hash.program = "/usr/bin/ssh-keygen";
  hash.args = {"-H", "-f", path};

  const std::string unknown = "failed to dial: ssh: handshake failed: host key of " + name +
                              " is unknown: no entry in " + path + " (server key " + server_key + ")";
  const std::string changed = "failed to dial: ssh: handshake failed: host key of " + name +
                              " does not match the key recorded in " + path + " (server key " + server_key +
                              ")";
  const std::string revoked = "failed to dial: ssh: handshake failed: host key of " + name +
                              " is marked as revoked in " + path + " (server key " + server_key + ")";
  struct Case {
    std::string name;
    std::optional<std::string> known_hosts;  // nullopt: no file
    bool hashed;
    std::string want_error;  // empty: connects
  };
  // A key of another type counts as changed, not unknown. A revocation wins even beside a matching
  // entry, unless its pattern negates this host. A line marked @cert-authority does not count as a
  // host key entry.
  const std::vector<Case> cases = {
      {"no known_hosts file", std::nullopt, false, unknown},
      {"entry for another host only", "[127.0.0.2]:" + port + " " + server_->hostKey() + "\n", false,
       unknown},
      {"entry without the port", "127.0.0.1 " + server_->hostKey() + "\n", false, unknown},
      {"changed key", name + " " + other_key + "\n", false, changed},
      {"recorded key of another type", name + " " + rsa_key + "\n", false, changed},
      {"matching entry among others", "example.org " + other_key + "\n" + server_->KnownHostsLine(), false,
       ""},
      {"hashed matching entry", server_->KnownHostsLine(), true, ""},
      {"revoked and nothing else", "@revoked " + name + " " + server_->hostKey() + "\n", false, revoked},
      {"revoked beside a matching entry",
       server_->KnownHostsLine() + "@revoked * " + server_->hostKey() + "\n", false, revoked},
      {"hashed revocation", server_->KnownHostsLine() + "@revoked " + name + " " + server_->hostKey() + "\n",
       true, revoked},
      {"another key revoked", "@revoked * " + other_key + "\n" + server_->KnownHostsLine(), false, ""},
      {"revocation that excludes this host",
       "@revoked *,!" + name + " " + server_->hostKey() + "\n" + server_->KnownHostsLine(), false, ""},
      {"the key only as a certificate authority", "@cert-authority * " + server_->hostKey() + "\n", false,
       unknown},
  };
  // Both files are removed each round so that no case sees the file of the one before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    ::unlink((path + ".old").c_str());
    if (c.known_hosts) WriteFile(path, *c.known_hosts);
    if (c.hashed) {
      ASSERT_EQ(testing_support::Run(hash).status, 0);
      ::unlink((path + ".old").c_str());
      ASSERT_THAT(knownHosts(), StartsWith("|1|"));
    }
    const std::string before = knownHosts();
    // The count is taken outside the client's scope, so a failed dial must also release every
    // descriptor it opened.
    const size_t fds = openFds();
    {
      auto client = NewSSHClient(config());
      if (c.want_error.empty()) {
        ASSERT_TRUE(client.has_value()) << client.error().message();
        EXPECT_EQ(client->ExecuteCommand("echo in").output, "in\n");
      } else {
        ASSERT_FALSE(client.has_value());
        EXPECT_EQ(client.error().message(), c.want_error);
      }
    }
    EXPECT_EQ(openFds(), fds);
    // The file is only read: never created, never changed.
    EXPECT_EQ(knownHosts(), before);
    EXPECT_FALSE(PathExists(path + ".old"));
  }
}

// Each kind is written to its own file and authorized on the server before connecting, so every
// key form is both parsed and used to log in.
TEST_F(SSHSession, AcceptsEveryKeyForm) {
  const KeyKind kinds[] = {KeyKind::kEd25519,  KeyKind::kEcdsa,  KeyKind::kRsa,     KeyKind::kRsaPkcs1,
                           KeyKind::kRsaPkcs8, KeyKind::kEcSec1, KeyKind::kEcPkcs8, KeyKind::kEd25519Pkcs8};
  int i = 0;
  for (KeyKind kind : kinds) {
    SCOPED_TRACE(KeyKindName(kind));
    ClientKey key = MakeClientKey(home_ / ("key" + std::to_string(i++)), kind);
    server_->Authorize(key);
    auto client = NewSSHClient(config(key.path));
    ASSERT_TRUE(client.has_value()) << client.error().message();
    EXPECT_EQ(client->ExecuteCommand("echo logged in").output, "logged in\n");
  }
}

// With nothing listening, every expected text is a key error rather than "connection refused".
// That proves the key is read and parsed before any dial. An encrypted PKCS#8 key is reported as
// an unsupported type, not as passphrase protected.
TEST_F(SSHSession, KeyProblemsStopBeforeDialling) {
  // Nothing listens on this port: a dial would fail with a different text.
  TempDir keys;
  const std::string closed_port = "1";
  const std::string missing = keys / "missing";
  WriteFile(keys / "cert.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  WriteFile(keys / "notes.txt", "no key in here\n");
  struct Case {
    std::string name;
    std::string identity_file;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty IdentityFile", "", "unable to read private key: open : no such file or directory"},
      {"missing file", missing,
       "unable to read private key: open " + missing + ": no such file or directory"},
      {"passphrase-protected PEM", MakeClientKey(keys / "pem", KeyKind::kRsaPkcs1, "secret").path,
       "unable to parse private key: ssh: this private key is passphrase protected"},
      {"passphrase-protected OpenSSH key", MakeClientKey(keys / "openssh", KeyKind::kEd25519, "secret").path,
       "unable to parse private key: ssh: this private key is passphrase protected"},
      {"encrypted PKCS#8", MakeClientKey(keys / "pkcs8", KeyKind::kRsaPkcs8, "secret").path,
       "unable to parse private key: ssh: unsupported key type \"ENCRYPTED PRIVATE KEY\""},
      {"unsupported PEM type", keys / "cert.pem",
       "unable to parse private key: ssh: unsupported key type \"CERTIFICATE\""},
      {"no PEM block", keys / "notes.txt", "unable to parse private key: ssh: no key found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SSHConfig cfg = config(c.identity_file);
    cfg.port = closed_port;
    auto client = NewSSHClient(cfg);
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().message(), c.want);
  }
}

// An empty user name and an unknown user fail with the same text as an unauthorized key. Each case
// must release all the descriptors it opened.
TEST_F(SSHSession, DialAndLoginFailures) {
  ClientKey stranger = MakeClientKey(home_ / "stranger", KeyKind::kEd25519);
  const std::string auth_failed =
      "failed to dial: ssh: handshake failed: ssh: unable to authenticate, attempted methods [publickey], no "
      "supported methods remain";
  struct Case {
    std::string name;
    SSHConfig config;
    std::string want;
  };
  SSHConfig refused = config();
  refused.port = "1";
  SSHConfig unauthorized = config(stranger.path);
  SSHConfig no_user = config();
  no_user.user = "";
  SSHConfig unknown_user = config();
  unknown_user.user = "no-such-user-keyferry";
  const std::vector<Case> cases = {
      {"nothing listens", refused, "failed to dial: dial tcp 127.0.0.1:1: connection refused"},
      {"key not authorized", unauthorized, auth_failed},
      {"empty user name", no_user, auth_failed},
      {"unknown user", unknown_user, auth_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t fds = openFds();
    {
      auto client = NewSSHClient(c.config);
      ASSERT_FALSE(client.has_value());
      EXPECT_EQ(client.error().message(), c.want);
    }
    EXPECT_EQ(openFds(), fds);
  }
}

// The known_hosts file written in SetUp is replaced, so only the "[localhost]" entry can match the
// server's key.
TEST_F(SSHSession, EmptyHostnameDialsTheLocalSystem) {
  // The entry is looked up under "localhost", the name of the local system.
  WriteFile(home_ / ".ssh/known_hosts",
            "[localhost]:" + std::to_string(server_->port()) + " " + server_->hostKey() + "\n");
  SSHConfig cfg = config();
  cfg.hostname = "";
  auto client = NewSSHClient(cfg);
  ASSERT_TRUE(client.has_value()) << client.error().message();
  EXPECT_EQ(client->ExecuteCommand("echo here").output, "here\n");
}

// After Close, calls report errors instead of using the closed connection, and a second Close does
// nothing. The descriptor count after each scope shows that both Close and the move assignment
// release the old connection.
TEST_F(SSHSession, CloseIsIdempotentAndReleasesEverything) {
  const size_t fds = openFds();
  {
    SSHClient client = connect();
    EXPECT_GT(openFds(), fds);
    client.Close();
    EXPECT_EQ(openFds(), fds);
    client.Close();
    CommandResult r = client.ExecuteCommand("echo late");
    EXPECT_EQ(r.output, "");
    ASSERT_TRUE(r.error.has_value());
    EXPECT_THAT(r.error->message(), StartsWith("failed to create session: "));
    EXPECT_THAT(client.CreateTemps({remote_ / "x.crt"}).front().error().message(),
                StartsWith("failed to create temp file: "));
  }
  EXPECT_EQ(openFds(), fds);
  {
    SSHClient moved = connect();
    moved = connect();  // the first connection is closed by the assignment
    EXPECT_EQ(moved.ExecuteCommand("echo still").output, "still\n");
  }
  EXPECT_EQ(openFds(), fds);
}

// Creation must fail on any existing path, so the file named "taken" keeps its content and its
// 0640 mode. The small file system holds less than the 200 KiB in big, so filling it fails after
// the file exists. RemoveTemps then deletes that file.
TEST_F(SSHSession, TemporaryUploadFilesAreOnlyEverNewOnes) {
  const std::string big(200 * 1024, 'b');  // more than the small file system holds
  const std::string taken = remote_ / "taken";
  WriteFile(taken, "someone else's\n", 0640);
  SmallFileSystem small(remote_ / "small");
  // Mounting needs root; the reason it failed goes into the skip message.
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << small.error();
  SSHClient client = connect();
  struct Row {
    std::string name;
    std::string temp;
    std::string content;
    std::string want;
  };
  const Row rows[] = {
      {"a file of that name exists", taken, "cert\n", "failed to create temp file: sftp: open " + taken + ": failure"},
      {"its directory is missing", remote_ / "missing/temp", "cert\n",
       "failed to create temp file: sftp: open " + (remote_ / "missing/temp") + ": no such file"},
      // Not even root may create a file there.
      {"its directory refuses new files", "/sys/keyferry-test-temp", "cert\n",
       "failed to create temp file: sftp: open /sys/keyferry-test-temp: permission denied"},
      {"the writes fill the file system", remote_ / "small/temp", big,
       "failed to write temp file: sftp: write " + (remote_ / "small/temp") + ": failure"},
      {"a new file", remote_ / "fresh", big, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto created = client.CreateTemps({row.temp});
    ASSERT_EQ(created.size(), 1u);
    // A failed creation is turned into the Status itself, so one comparison covers both steps and
    // row.want names whichever step failed.
    platform::Status filled = created[0] ? client.FillTemp(row.temp, *created[0], row.content)
                                         : platform::Status(platform::Fail(created[0].error()));
    EXPECT_EQ(filled ? std::string() : filled.error().message(), row.want);
    if (filled) {
      EXPECT_EQ(ReadFileOr(row.temp), row.content);
      EXPECT_EQ(FileMode(row.temp), 0600u);
    }
    if (created[0]) client.RemoveTemps({row.temp});
    // The existing file is neither reused nor truncated; one the upload made is gone again.
    EXPECT_EQ(ReadFileOr(taken), "someone else's\n");
    EXPECT_EQ(FileMode(taken), 0640u);
    EXPECT_FALSE(PathExists(remote_ / "small/temp"));
    EXPECT_FALSE(PathExists(remote_ / "fresh"));
  }
}

// A listening socket on 127.0.0.1 whose connections the kernel accepts; with `banner` a thread
// also accepts them, sends an SSH identification line and then says nothing more.
class QuietPeer {
 public:
  // Binds port 0, so the kernel picks a free port, which getsockname reads back. The kernel
  // completes connections waiting in the backlog of 4 without any accept, so a peer without a
  // banner connects and then hears nothing.
  explicit QuietPeer(bool banner) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 4) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(addr.sin_port);
    if (banner) {
      thread_ = std::thread([this] {
        while (true) {
          int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c < 0) return;
          // Written without its terminating NUL, so only the identification line goes out.
          static constexpr char kBanner[] = "SSH-2.0-OpenSSH_9.2\r\n";
          if (::write(c, kBanner, sizeof kBanner - 1) < 0) {
            // The client has gone; nothing to answer.
          }
          // The accepted socket is kept open so that the peer stays silent instead of closing.
          // accepted_ is touched only by this thread until the destructor has joined it.
          accepted_.push_back(c);
        }
      });
    }
  }
  // The shutdown makes the blocked accept4 fail, which ends the loop. The thread is joined before
  // accepted_ is read and closed.
  ~QuietPeer() {
    ::shutdown(fd_, SHUT_RDWR);  // wakes the accepting thread
    if (thread_.joinable()) thread_.join();
    for (int c : accepted_) ::close(c);
    ::close(fd_);
  }
  QuietPeer(const QuietPeer&) = delete;
  QuietPeer& operator=(const QuietPeer&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<int> accepted_;
};

// Both peers, silent from the start and silent after the banner, must end in the same timeout text
// under the one-second bound. Destroying the peer inside the scope lets the count compare the
// client's descriptors only.
TEST_F(SSHSession, SilentServersFailTheDialWithinTheTimeOut) {
  const internal::SSHOptions quick{.timeout = std::chrono::seconds(1)};
  for (bool banner : {false, true}) {
    SCOPED_TRACE(banner ? "stops after its banner" : "never speaks");
    const size_t fds = openFds();
    {
      // The peer's own sockets are in this process too; they are gone with it.
      QuietPeer peer(banner);
      SSHConfig cfg = config();
      cfg.port = std::to_string(peer.port());
      const auto start = std::chrono::steady_clock::now();
      auto client = NewSSHClient(cfg, quick);
      const auto took = std::chrono::steady_clock::now() - start;
      ASSERT_FALSE(client.has_value());
      EXPECT_EQ(client.error().message(),
                "failed to dial: ssh: handshake failed: timed out: no answer from the server within 1 s");
      // Not a speed figure: the wait ended long before the default bound could have ended it,
      // so the bound given is the one that applied.
      EXPECT_LT(took, internal::SSHOptions{}.timeout);
    }
    EXPECT_EQ(openFds(), fds);
  }
}

// The first command is silent for 3 s, longer than the 2 s timeout, yet must succeed because the
// live server answers the keep-alives sent every second. Its $PPID reports the server-side process
// used below.
TEST_F(SSHSession, LostConnectionIsNoticedByKeepAlives) {
  auto connected = NewSSHClient(
      config(), {.timeout = std::chrono::seconds(2), .keepalive_interval = std::chrono::seconds(1)});
  ASSERT_TRUE(connected.has_value()) << connected.error().message();
  SSHClient client = std::move(*connected);
  // A command that is silent for long is no reason to give up on a live server.
  CommandResult r = client.ExecuteCommand("sleep 3; echo $PPID");
  ASSERT_FALSE(r.error.has_value()) << r.error->message();
  // The server's process for this connection stops answering, as a server behind a dead link would.
  const pid_t server_side = std::stoi(r.output);
  // The stop happens half a second into the 30-second command, so the failure can only come from
  // the keep-alives. The thread is joined before SIGCONT, so the stop always comes before the
  // resume.
  std::thread stopper([server_side] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::kill(server_side, SIGSTOP);
  });
  r = client.ExecuteCommand("sleep 30");
  stopper.join();
  ::kill(server_side, SIGCONT);
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(
      r.error->message(),
      "command failed: ssh: connection lost: keep-alive timed out: no answer from the server within 2 s, "
      "output: ");
}

// Builds its own server without the SFTP subsystem, plus its own key and HOME, outside the
// fixture. The SSH login succeeds, but the client must fail when the subsystem request is refused
// and must close the connection it had opened, as the descriptor count checks.
TEST(SSHSessionWithoutSftp, ConnectionIsClosedWhenSftpCannotStart) {
  if (!Sshd::Installed()) GTEST_SKIP() << "the OpenSSH server (/usr/sbin/sshd) is not installed";
  std::string error;
  auto server = Sshd::Start({.sftp = false}, &error);
  ASSERT_NE(server, nullptr) << error;
  TempDir home;
  ClientKey key = MakeClientKey(home / "id", KeyKind::kEd25519);
  server->Authorize(key);
  server->WriteKnownHosts(home.path());
  ScopedEnv home_guard("HOME", home.path());

  const size_t fds = openFds();
  {
    auto client = NewSSHClient(SSHConfig{.host = "nosftp",
                                         .hostname = server->host(),
                                         .user = CurrentUser(),
                                         .port = std::to_string(server->port()),
                                         .identity_file = key.path});
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().message(), "failed to create SFTP client: ssh: subsystem request failed");
  }
  EXPECT_EQ(openFds(), fds);
}

}  // namespace
