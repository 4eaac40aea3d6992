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
#include <variant>
#include <vector>

#include "platform/error.h"

// libssh's handle types, kept out of this header.
struct ssh_session_struct;
struct ssh_key_struct;

namespace internal {

// One Host block of the SSH client configuration.
struct SSHConfig {
  std::string Host;
  std::string Hostname;
  std::string User;
  std::string Port;
  std::string IdentityFile;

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

// How the session waits for a server that has gone quiet, and the names it gives files.
struct SSHOptions {
  // The longest wait for one answer: the handshake and log-in, the reply to a keep-alive.
  std::chrono::milliseconds timeout{30'000};
  // A wait on the server (a remote command, opening a channel, an SFTP request) that stays
  // silent this long is followed by a keep-alive; one left unanswered within `timeout` ends the
  // wait as a lost connection.
  std::chrono::milliseconds keepalive_interval{15'000};
  // Gives the name of each temporary upload file; unset: tempUploadName of this process and the
  // clock.
  std::function<std::string()> temp_name;
};

// Whether the directory of an upload's target may still have to be created.
enum class TargetDir { kMayBeMissing, kExists };

// A local file uploaded under a private temporary name on the server, not yet in place.
struct TempUpload {
  std::string temp;         // the file in /tmp
  std::string remote_path;  // where it is to be placed, in "/" form
};

// Steps that SSHClient::RunSteps joins into one remote command.
// Fails with "remote path %s is a directory" for the first of the paths that names an existing
// directory (as root sees it, symbolic links followed).
struct RefuseDirectoriesStep {
  std::vector<std::string> paths;
};
// Copies the remote file to the same path plus ".backup" (with sudo), through a copy beside it
// that is renamed over the backup, so the backup is never half written. On failure the copy is
// removed, and the error counts as "does not exist" (isNotExist) only when root sees no file at
// the path.
struct BackupStep {
  std::string path;
};
// Moves an upload with sudo beside its target (after mkdir -p of the parent unless it is known to
// exist) and renames it over the target. On failure the upload and the copy are removed.
struct PlaceStep {
  TempUpload upload;
  TargetDir target_dir = TargetDir::kMayBeMissing;
};
using RemoteStep = std::variant<RefuseDirectoriesStep, BackupStep, PlaceStep>;

// An open SSH connection and the SFTP client on it. Closed by Close or on destruction.
//
// Waits on the server never block on one answer at a time where the protocol lets requests
// travel together: a channel for the next command is opened while the current one runs, and the
// writes of an upload go out without waiting for each other. While a step has created a file
// that is not yet in place, Ctrl-C removes it (within 2 s at most) before the process ends as an
// interrupted one.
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

  // Runs the steps as one remote command, each only when the one before it succeeded; gives the
  // status of each step that ran, in order (so the last one given failed when there are fewer
  // than steps). The errors are those each step would give on its own.
  std::vector<platform::Status> RunSteps(const std::vector<RemoteStep>& steps);

  // Uploads the local file through SFTP to a new private file in /tmp (created exclusively, never
  // an existing one) with its final mode: 600 for key files, else 644 (uploadMode). On failure no
  // copy stays behind on the server.
  platform::Result<TempUpload> PutTemp(const std::string& local_path, std::string_view remote_path);

  // RunSteps with a RefuseDirectoriesStep: one remote command for all the paths.
  platform::Status RefuseDirectories(const std::vector<std::string>& remote_paths);
  // RunSteps with a BackupStep.
  platform::Status BackupFile(std::string_view remote_path);
  // Places the local file at the remote path so that the path always holds the whole old or the
  // whole new file: PutTemp, then RunSteps with a PlaceStep.
  platform::Status UploadFile(const std::string& local_path, std::string_view remote_path,
                              TargetDir target_dir = TargetDir::kMayBeMissing);

 private:
  struct Connection;  // the session, its channels and the waits on them

  explicit SSHClient(std::unique_ptr<Connection> connection);
  friend platform::Result<SSHClient> NewSSHClient(const SSHConfig& config, const SSHOptions& options);

  std::unique_ptr<Connection> conn_;
};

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
// "600" for key files (".key" or "key.pem" anywhere in the path), else "644".
std::string_view uploadMode(std::string_view remote_path);
// "/tmp/temp_cert_<pid>_<nanoseconds since 1970>".
std::string tempUploadName(pid_t pid, int64_t unix_nanos);
// A hidden name beside the remote path for a file that is renamed over it once complete:
// "<dir>/.<name>.keyferry_<pid>_<nanoseconds>".
std::string stagingName(std::string_view path, pid_t pid, int64_t unix_nanos);

}  // namespace internal
