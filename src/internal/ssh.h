// The user's SSH client configuration, private keys, and the remote session: one SSH
// connection with an SFTP channel on it, used to run commands and place files.
#pragma once

#include <sys/types.h>

#include <cstdint>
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
struct sftp_session_struct;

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
struct SFTPSessionClose {
  void operator()(sftp_session_struct* sftp) const;
};
using SSHKey = std::unique_ptr<ssh_key_struct, SSHKeyFree>;

// Loads an unencrypted private key from the bytes of a key file; never asks for a passphrase.
platform::Result<SSHKey> parsePrivateKey(std::string_view data);

// Output of a remote command, returned also when the command failed.
struct CommandResult {
  std::string output;
  std::optional<platform::Error> error;
};

// An open SSH connection and the SFTP client on it. Closed by Close or on destruction.
class SSHClient {
 public:
  SSHClient(SSHClient&& other) noexcept = default;
  SSHClient& operator=(SSHClient&& other) noexcept;
  SSHClient(const SSHClient&) = delete;
  SSHClient& operator=(const SSHClient&) = delete;
  ~SSHClient() { Close(); }

  // Closes the SFTP client, then the connection; a second call does nothing.
  void Close();

  // Runs one command line in a session of its own; standard output and standard error are
  // gathered in arrival order. Fails on a session error or a non-zero exit.
  CommandResult ExecuteCommand(std::string_view command);

  // Copies the remote file to the same path plus ".backup" (with sudo).
  platform::Status BackupFile(std::string_view remote_path);

  // Places the local file at the remote path: through a private file in /tmp, then mkdir -p
  // of the parent, mv and chmod with sudo.
  platform::Status UploadFile(const std::string& local_path, std::string_view remote_path);

 private:
  using Session = std::unique_ptr<ssh_session_struct, SSHSessionClose>;
  using Sftp = std::unique_ptr<sftp_session_struct, SFTPSessionClose>;

  SSHClient(Session client, Sftp sftp) : client_(std::move(client)), sftp_(std::move(sftp)) {}
  friend platform::Result<SSHClient> NewSSHClient(const SSHConfig& config);

  Session client_;
  Sftp sftp_;  // runs on client_, so it is closed first
};

// Connects, checks the host key against ~/.ssh/known_hosts, logs in with the configured key
// and starts SFTP. On failure nothing stays open.
platform::Result<SSHClient> NewSSHClient(const SSHConfig& config);

// Pieces of the remote command lines.

// The path as one single-quoted shell word.
std::string quotePathWord(std::string_view path);
// The parent directory of a remote path, lexically: "/" for "/x", "." without any "/".
std::string remoteParentDir(std::string_view path);
// "600" for key files (".key" or "key.pem" anywhere in the path), else "644".
std::string_view uploadMode(std::string_view remote_path);
// "/tmp/temp_cert_<pid>_<nanoseconds since 1970>".
std::string tempUploadName(pid_t pid, int64_t unix_nanos);

}  // namespace internal
