// The way in: the dial, the handshake, the host-key policy and the log-in with the one key.
#include <libssh/libssh.h>

#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "internal/helper/dial.h"
#include "internal/helper/ssh.h"
#include "internal/helper/ssh_connection.h"
#include "platform/os.h"
#include "platform/text.h"

namespace internal::ssh_detail {

using platform::Error;

namespace {

// The type and SHA256 fingerprint of the server's host key, for messages.
std::string serverKeyText(ssh_session session) {
  constexpr const char* unavailable = "unavailable";
  ssh_key raw = nullptr;
  if (ssh_get_server_publickey(session, &raw) != SSH_OK) return unavailable;
  SSHKey key(raw);
  unsigned char* hash = nullptr;
  size_t hash_len = 0;
  if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_len) != 0) return unavailable;
  char* fingerprint = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hash_len);
  ssh_clean_pubkey_hash(&hash);
  if (fingerprint == nullptr) return unavailable;
  std::string text = fmt::format("{} {}", ssh_key_type_to_char(ssh_key_type(key.get())), fingerprint);
  ssh_string_free_char(fingerprint);
  return text;
}

// Only the host-key check and authentication below apply: no configuration files, agent,
// default identities or global known-hosts file.
platform::Status configureSession(ssh_session session, const SSHConfig& config, const std::string& host,
                                  unsigned int port, const std::string& known_hosts,
                                  const SSHOptions& options) {
  auto set = [&](ssh_options_e option, const void* value, std::string_view what) -> platform::Status {
    if (ssh_options_set(session, option, value) < 0) {
      return platform::Fail(platform::Errorf("ssh: cannot set the {}: {}", what, sshError(session)));
    }
    return {};
  };
  bool process_config = false;
  int verbosity = SSH_LOG_NOLOG;
  // Every blocking call waits at most this long for the server; the TCP connect before them
  // is ours and keeps the operating system's time-out.
  long timeout_s = static_cast<long>(options.timeout.count() / 1000);
  long timeout_us = static_cast<long>(options.timeout.count() % 1000) * 1000;
  int nodelay = 1;
  // libssh %-expands the path.
  std::string escaped;
  for (char c : known_hosts) escaped += c == '%' ? std::string("%%") : std::string(1, c);

  if (auto s = set(SSH_OPTIONS_PROCESS_CONFIG, &process_config, "configuration processing"); !s) return s;
  if (auto s = set(SSH_OPTIONS_LOG_VERBOSITY, &verbosity, "log level"); !s) return s;
  if (ssh_options_set(session, SSH_OPTIONS_HOST, host.c_str()) < 0) {
    return platform::Fail(
        platform::Errorf("ssh: host name {} is not accepted by the SSH library", platform::Quote(host)));
  }
  if (auto s = set(SSH_OPTIONS_PORT, &port, "port"); !s) return s;
  // An empty user name is rejected here; it is passed to the log-in instead.
  if (!config.user.empty()) {
    if (auto s = set(SSH_OPTIONS_USER, config.user.c_str(), "user name"); !s) return s;
  }
  if (auto s = set(SSH_OPTIONS_KNOWNHOSTS, escaped.c_str(), "known-hosts file"); !s) return s;
  // A match in the global file could turn a changed key into an accepted one.
  if (auto s = set(SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null", "global known-hosts file"); !s) return s;
  if (auto s = set(SSH_OPTIONS_TIMEOUT, &timeout_s, "time-out"); !s) return s;
  if (auto s = set(SSH_OPTIONS_TIMEOUT_USEC, &timeout_us, "time-out"); !s) return s;
  if (auto s = set(SSH_OPTIONS_NODELAY, &nodelay, "TCP no-delay option"); !s) return s;
  return {};
}

// A known_hosts file larger than this is refused rather than read.
constexpr size_t kMaxKnownHostsBytes = size_t{16} << 20;

bool reachedBound(std::chrono::steady_clock::time_point start, std::chrono::milliseconds bound) {
  // libssh's own clock may end its wait a little before ours says the bound has passed.
  return std::chrono::steady_clock::now() - start + std::chrono::milliseconds(100) >= bound;
}

}  // namespace

platform::Result<Session> openSession(const SSHConfig& config, ssh_key key, const SSHOptions& options,
                                      ssh_counter sent, ssh_counter received) {
  auto home = platform::HomeDir();
  if (!home) {
    return platform::Fail(
        Error("ssh: handshake failed: cannot locate the known_hosts file: $HOME is not defined"));
  }
  const std::string known_hosts = platform::JoinPath({*home, ".ssh", "known_hosts"});
  // Read before dialling: libssh itself reads the file during the handshake and would wait for
  // ever on a FIFO. A missing file is left to libssh, which reports the host as unknown.
  std::string known_hosts_text;
  if (auto text = platform::ReadRegularFile(known_hosts, kMaxKnownHostsBytes)) {
    known_hosts_text = std::move(*text);
  } else if (!text.error().isNotExist()) {
    return platform::Fail(platform::Wrapf(
        text.error(), "ssh: handshake failed: cannot check the host key against {}: {}", known_hosts));
  }

  auto dialed = DialTCP(config.hostname, config.port);
  if (!dialed) return platform::Fail(dialed.error());
  // The known-hosts file is searched under this name; an empty host has dialled the local system.
  const std::string host = config.hostname.empty() ? "localhost" : config.hostname;
  const std::string lookup_name = dialed->port == 22 ? host : fmt::format("[{}]:{}", host, dialed->port);

  Session session(ssh_new());
  if (!session) return platform::Fail(Error("ssh: cannot allocate a session"));
  if (auto s = configureSession(session.get(), config, host, dialed->port, known_hosts, options); !s) {
    return platform::Fail(s.error());
  }
  socket_t fd = dialed->fd.get();
  if (ssh_options_set(session.get(), SSH_OPTIONS_FD, &fd) < 0) {
    return platform::Fail(
        platform::Errorf("ssh: cannot hand over the connection: {}", sshError(session.get())));
  }
  ssh_set_counters(session.get(), sent, received);
  auto start = std::chrono::steady_clock::now();
  int rc = ssh_connect(session.get());
  // Once the session has taken the socket, closing the session closes it.
  if (ssh_get_fd(session.get()) == fd) dialed->fd.release();
  if (rc != SSH_OK) {
    if (reachedBound(start, options.timeout)) {
      return platform::Fail(platform::Errorf("ssh: handshake failed: {}", timedOutText(options.timeout)));
    }
    return platform::Fail(platform::Errorf("ssh: handshake failed: {}", sshError(session.get())));
  }

  std::optional<Error> host_key_error;
  ssh_key raw_server_key = nullptr;
  SSHKey server_key(ssh_get_server_publickey(session.get(), &raw_server_key) == SSH_OK ? raw_server_key
                                                                                       : nullptr);
  // libssh 0.10 skips marker lines altogether (tried against OpenSSH 9.2's sshd): a key listed
  // only under "@revoked" counts as unknown, and beside a plain entry for the same key it is
  // accepted. A key under "@cert-authority" is skipped the same way and so stays untrusted,
  // which is what we want. Revocation is therefore checked here, before libssh's verdict.
  if (!server_key) {
    host_key_error =
        platform::Errorf("ssh: handshake failed: cannot read the host key: {}", sshError(session.get()));
  } else if (IsRevokedHostKey(known_hosts_text, platform::ToLower(lookup_name), server_key.get())) {
    host_key_error =
        platform::Errorf("ssh: handshake failed: host key of {} is marked as revoked in {} (server key {})",
                         lookup_name, known_hosts, serverKeyText(session.get()));
  } else {
    switch (ssh_session_is_known_server(session.get())) {
      case SSH_KNOWN_HOSTS_OK:
        break;
      case SSH_KNOWN_HOSTS_UNKNOWN:
      case SSH_KNOWN_HOSTS_NOT_FOUND:
        host_key_error = platform::Errorf(
            "ssh: handshake failed: host key of {} is unknown: no entry in {} (server key {})", lookup_name,
            known_hosts, serverKeyText(session.get()));
        break;
      case SSH_KNOWN_HOSTS_CHANGED:
      case SSH_KNOWN_HOSTS_OTHER:
        host_key_error = platform::Errorf(
            "ssh: handshake failed: host key of {} does not match the key recorded in {} (server key {})",
            lookup_name, known_hosts, serverKeyText(session.get()));
        break;
      case SSH_KNOWN_HOSTS_ERROR:
        host_key_error = platform::Errorf("ssh: handshake failed: cannot check the host key against {}: {}",
                                          known_hosts, sshError(session.get()));
        break;
    }
  }
  if (host_key_error) {
    // Nothing more goes to a server we do not trust, not even a disconnect message.
    ssh_silent_disconnect(session.get());
    return platform::Fail(*host_key_error);
  }

  start = std::chrono::steady_clock::now();
  rc = ssh_userauth_publickey(session.get(), config.user.c_str(), key);
  if (rc == SSH_AUTH_DENIED || rc == SSH_AUTH_PARTIAL) {
    return platform::Fail(
        Error("ssh: handshake failed: ssh: unable to authenticate, attempted methods [publickey], "
              "no supported methods remain"));
  }
  if (rc != SSH_AUTH_SUCCESS) {
    if (reachedBound(start, options.timeout)) {
      return platform::Fail(platform::Errorf("ssh: handshake failed: {}", timedOutText(options.timeout)));
    }
    return platform::Fail(platform::Errorf("ssh: handshake failed: {}", sshError(session.get())));
  }
  return session;
}

}  // namespace internal::ssh_detail
