// A real OpenSSH server on 127.0.0.1 for tests, with its own configuration, host key and
// authorized keys in a temporary directory, plus helpers for client keys, known_hosts and
// SSH client configuration files.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/harness.h"

namespace testing_support {

// A TCP port on 127.0.0.1 that was free a moment ago (0 when none could be found).
int FreeLoopbackPort();
// True when something accepts connections on 127.0.0.1 at the port.
bool LoopbackPortAccepts(int port);

// The client key forms a test can ask for.
enum class KeyKind {
  kEd25519,       // OpenSSH format, by ssh-keygen
  kEcdsa,         // OpenSSH format
  kRsa,           // OpenSSH format
  kRsaPkcs1,      // "RSA PRIVATE KEY", by openssl
  kRsaPkcs8,      // "PRIVATE KEY"
  kEcSec1,        // "EC PRIVATE KEY"
  kEcPkcs8,       // "PRIVATE KEY"
  kEd25519Pkcs8,  // "PRIVATE KEY"
  kDsa,           // "DSA PRIVATE KEY"; loads, but neither side allows it for log-in
};
std::string_view KeyKindName(KeyKind kind);

struct ClientKey {
  std::string path;  // the private-key file
  std::string
      public_line;  // "<type> <base64>", as authorized_keys and known_hosts take it; empty when encrypted
};

// Makes a key of the given kind at `path`. A passphrase encrypts it (PEM kinds: Proc-Type
// headers for PKCS#1 and SEC 1, an "ENCRYPTED PRIVATE KEY" block for PKCS#8). Throws on failure.
ClientKey MakeClientKey(const std::string& path, KeyKind kind, const std::string& passphrase = "");

// The login name of the user the tests run as.
std::string CurrentUser();

struct SshdOptions {
  bool sftp = true;  // with "Subsystem sftp internal-sftp"
  // PATH of the commands sshd runs for clients; empty keeps sshd's own default.
  std::string path;
};

class Sshd {
 public:
  // True when the OpenSSH server binary is installed.
  static bool Installed();
  // Starts a server and waits until its port accepts connections; nullptr and `error` on failure.
  static std::unique_ptr<Sshd> Start(const SshdOptions& options, std::string* error);

  ~Sshd();  // stops the server by its pid
  Sshd(const Sshd&) = delete;
  Sshd& operator=(const Sshd&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // The server's directory (configuration, keys, log).
  const std::string& dir() const { return dir_.path(); }
  // "ssh-ed25519 <base64>" of the server's host key.
  const std::string& hostKey() const { return host_key_; }
  // "[127.0.0.1]:<port> ssh-ed25519 <base64>\n".
  std::string KnownHostsLine() const;
  // Writes <home>/.ssh/known_hosts holding KnownHostsLine only.
  void WriteKnownHosts(const std::string& home) const;
  // Lets the key log in as any user.
  void Authorize(const ClientKey& key) const;
  // What the server wrote to its standard error.
  std::string Log() const;

 private:
  Sshd() = default;
  bool launch(const SshdOptions& options, std::string* error);

  TempDir dir_;
  std::string host_ = "127.0.0.1";
  int port_ = 0;
  pid_t pid_ = -1;
  std::string host_key_;
};

// The base of a fixture whose suite shares one sshd and one client key (Ed25519) that the server
// lets in: the server starts with the suite and stops with it. A fixture that needs other server
// options calls StartServer from its own SetUpTestSuite.
class SshdSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { StartServer({}); }
  static void TearDownTestSuite() { StopServer(); }
  static void StartServer(const SshdOptions& options);
  static void StopServer();
  // Skips the test when sshd is not installed, and fails it when the server did not start.
  void SetUp() override;

  static inline std::unique_ptr<Sshd> server_;
  static inline std::optional<ClientKey> key_;

 private:
  static inline std::string start_error_;
  static inline std::unique_ptr<TempDir> keys_;
};

// One Host block of an SSH client configuration file.
std::string SshConfigBlock(std::string_view alias, std::string_view hostname, int port, std::string_view user,
                           std::string_view identity_file);
// Appends to <home>/.ssh/config.
void AppendSshConfig(const std::string& home, std::string_view text);

}  // namespace testing_support
