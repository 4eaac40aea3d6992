// The user's SSH client configuration, private keys, and the remote session: one SSH
// connection with an SFTP channel on it, used to run commands and place files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

// libssh's handle types, kept out of this header.
struct ssh_session_struct;
struct ssh_key_struct;

namespace internal {

// One Host block of the SSH client configuration.
struct SSHConfig {
  std::string host;
  std::string hostname;
  std::string user;
  std::string port;
  std::string identity_file;

  friend bool operator==(const SSHConfig&, const SSHConfig&) = default;
};

using SSHConfigMap = std::map<std::string, SSHConfig>;

struct SSHConfigResult {
  // Absent when the file could not be opened; after a failed read, the records read so far.
  std::optional<SSHConfigMap> hosts;
  std::optional<platform::Error> error;
};

// Reads the Host blocks of an SSH client configuration file, keyed by their Host text.
// Fails without a map when the file cannot be opened, with the partial map when a line
// is too long or the read fails.
SSHConfigResult ParseSSHConfig(const std::string& path);

// Replaces a leading "~/" by the home directory and cleans the result; other text is unchanged.
std::string expandTilde(std::string_view path);

// The first PEM block of a file.
struct PemBlock {
  std::string type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string bytes;  // the decoded body
};

// The first PEM block of a private-key file when it may hold a key we can load. Fails with
// "ssh: no key found", "ssh: this private key is passphrase protected" or
// "ssh: unsupported key type %q".
platform::Result<PemBlock> ClassifyPrivateKey(std::string_view data);

struct SSHKeyFree {
  void operator()(ssh_key_struct* key) const;
};
struct SSHSessionClose {
  void operator()(ssh_session_struct* session) const;
};
using SSHKey = std::unique_ptr<ssh_key_struct, SSHKeyFree>;

// Loads an unencrypted private key from the bytes of a key file; never asks for a passphrase.
platform::Result<SSHKey> parsePrivateKey(std::string_view data);

// Output of a remote command, returned also when the command failed.
struct CommandResult {
  std::string output;
  std::optional<platform::Error> error;
  // The command's exit status when it ran to its end and reported one.
  std::optional<int> exit_status;
};

// How a remote command run with SSHClient::Run ended.
struct RemoteRun {
  std::string out;     // its standard output
  std::string err;     // its standard error
  std::string output;  // both, in the order they arrived
  std::optional<int> exit_status;
  // Why it did not end as a command ends: it never started, the connection was lost, the time
  // limit passed, or Ctrl-C cut the wait short.
  std::optional<platform::Error> failure;
  bool started = false;   // the server took the command
  bool timed_out = false; // the time limit passed
};

// How the session waits for a server that has gone quiet.
struct SSHOptions {
  // The longest wait for one answer: the handshake and log-in, the reply to a keep-alive.
  std::chrono::milliseconds timeout{30'000};
  // A wait on the server (a remote command, opening a channel, an SFTP request) that stays
  // silent this long is followed by a keep-alive; one left unanswered within `timeout` ends the
  // wait, and every later one, as a lost connection.
  std::chrono::milliseconds keepalive_interval{15'000};
};

// An open SSH connection and the SFTP client on it. Closed by Close or on destruction.
//
// Waits on the server never block on one answer at a time where the protocol lets requests
// travel together: a channel for the next command is opened while the current one runs, and the
// writes of an upload go out without waiting for each other.
//
// Ctrl-C, SIGTERM and SIGHUP do not end the process while a client is open: the signal is
// recorded (platform::InterruptGuard), the wait under way goes on for kInterruptWait at most,
// and later waits fail at once, unless the caller opens a window for its clean-up with
// StartCleanup. The process ends as the signal ends it when the client goes.
class SSHClient {
 public:
  SSHClient(SSHClient&& other) noexcept;
  SSHClient& operator=(SSHClient&& other) noexcept;
  SSHClient(const SSHClient&) = delete;
  SSHClient& operator=(const SSHClient&) = delete;
  ~SSHClient();

  // Closes the SFTP client, then the connection; a second call does nothing.
  void Close();

  // Runs one command line in a session of its own; standard output and standard error are
  // gathered in arrival order. Fails on a session error or a non-zero exit.
  CommandResult ExecuteCommand(std::string_view command);

  // Runs one command line in a session of its own and waits for its end, at most `limit`.
  // Nothing is sent to its standard input.
  RemoteRun Run(std::string_view command,
                std::chrono::milliseconds limit = std::chrono::milliseconds::max());

  // Creates the files through SFTP, all requests at once: each a new file (never an existing
  // one) with mode 0600, private to the SSH user. One result per path, in order: its handle, or
  // "failed to create temp file: sftp: open <path>: <reason>".
  std::vector<platform::Result<std::string>> CreateTemps(const std::vector<std::string>& paths);
  // Writes `data` into a file CreateTemps made and closes it: "failed to write temp file: ...".
  platform::Status FillTemp(std::string_view path, std::string_view handle, std::string_view data);
  // Removes the files through SFTP, all requests at once; missing ones are no error.
  void RemoveTemps(const std::vector<std::string>& paths);

  // True once a signal was recorded while this client was open.
  static bool Interrupted();
  // After a signal: gives the waits that follow kInterruptCleanup more, once.
  void StartCleanup();
  // The error that ended the connection, once it is lost; every later wait fails with it at once.
  std::optional<platform::Error> Lost() const;

 private:
  struct Connection;  // the session, its channels and the waits on them

  explicit SSHClient(std::unique_ptr<Connection> connection);
  friend platform::Result<SSHClient> NewSSHClient(const SSHConfig& config, const SSHOptions& options);

  std::unique_ptr<Connection> conn_;
};

// After a signal: how long the wait under way may still take, and how long the clean-up after it.
inline constexpr std::chrono::seconds kInterruptWait{1};
inline constexpr std::chrono::seconds kInterruptCleanup{2};

// Connects, checks the host key against ~/.ssh/known_hosts, logs in with the configured key
// and starts SFTP. On failure nothing stays open. The dial itself waits as long as the
// operating system's TCP connect; every later wait is bounded by the options.
platform::Result<SSHClient> NewSSHClient(const SSHConfig& config, const SSHOptions& options = {});

// True when a "@revoked" line of the known-hosts text lists the key for the host name the file
// is searched under ("host" or "[host]:port"), with the patterns, negations and hashed names of
// OpenSSH's known_hosts format.
bool IsRevokedHostKey(std::string_view known_hosts, std::string_view lookup_name, ssh_key_struct* key);

// Pieces of the remote command lines.

// The path with its backslashes turned into slashes, as the server's paths are written.
std::string toSlashes(std::string_view path);
// The path as one single-quoted shell word.
std::string quotePathWord(std::string_view path);
// "/tmp/temp_cert_<pid>_<nanoseconds since 1970>".
std::string tempUploadName(pid_t pid, int64_t unix_nanos);

}  // namespace internal
