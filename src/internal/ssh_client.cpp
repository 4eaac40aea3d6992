#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive
#include <libssh/sftp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>

#include "internal/ssh.h"
#include "platform/os.h"
#include "platform/text.h"

namespace internal {

namespace {

using platform::Error;

using Session = std::unique_ptr<ssh_session_struct, SSHSessionClose>;
using Sftp = std::unique_ptr<sftp_session_struct, SFTPSessionClose>;

struct ChannelFree {
  void operator()(ssh_channel_struct* channel) const { ssh_channel_free(channel); }
};
using Channel = std::unique_ptr<ssh_channel_struct, ChannelFree>;

struct EventFree {
  void operator()(ssh_event_struct* event) const { ssh_event_free(event); }
};
using Event = std::unique_ptr<ssh_event_struct, EventFree>;

struct SftpFileClose {
  void operator()(sftp_file_struct* file) const { sftp_close(file); }
};
using SftpFile = std::unique_ptr<sftp_file_struct, SftpFileClose>;

// libssh keeps its last error text until the next failure; read it right after one. It can
// carry the server's own words (a disconnect reason), so they are made safe to print.
std::string sshError(ssh_session session) {
  const char* text = ssh_get_error(session);
  if (text == nullptr || *text == '\0') return "unknown error";
  return platform::EscapeControls(text);
}

// "30 s", or "1500 ms" for a bound that is not whole seconds.
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

std::string timedOutText(std::chrono::milliseconds timeout) {
  return fmt::format("timed out: no answer from the server within {}", durationText(timeout));
}

std::string toSlashes(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// --- Connecting.

struct Dialed {
  platform::Fd fd;
  unsigned int port = 0;
};

// Waits for a connect that a signal interrupted; it goes on in the background.
int finishConnect(int fd) {
  pollfd p{fd, POLLOUT, 0};
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

// TCP connection to host:port without any time-out of our own. An empty host is the local system.
platform::Result<Dialed> dialTCP(const std::string& host, const std::string& port) {
  const std::string address = host + ":" + port;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (rc != 0) {
    std::string reason = rc == EAI_SYSTEM ? platform::SysReason(errno) : ::gai_strerror(rc);
    return platform::Fail(platform::Errorf("dial tcp {}: lookup {}: {}", address, host, reason));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, ::freeaddrinfo);
  std::optional<Error> first_error;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    platform::Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    int err = 0;
    if (!fd.valid()) {
      err = errno;
    } else if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno == EINTR ? finishConnect(fd.get()) : errno;
    }
    if (err != 0) {
      if (!first_error) first_error = platform::SysError("dial tcp", address, err);
      continue;
    }
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    unsigned int peer_port = 0;
    if (ai->ai_family == AF_INET) {
      peer_port = ntohs(reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_port);
    } else if (ai->ai_family == AF_INET6) {
      peer_port = ntohs(reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_port);
    }
    return Dialed{std::move(fd), peer_port};
  }
  return platform::Fail(first_error.value_or(platform::Errorf("dial tcp {}: no address", address)));
}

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
  if (!config.User.empty()) {
    if (auto s = set(SSH_OPTIONS_USER, config.User.c_str(), "user name"); !s) return s;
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

// Dials, runs the handshake, checks the host key and logs in with the one key.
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

  auto dialed = dialTCP(config.Hostname, config.Port);
  if (!dialed) return platform::Fail(dialed.error());
  // The known-hosts file is searched under this name; an empty host has dialled the local system.
  const std::string host = config.Hostname.empty() ? "localhost" : config.Hostname;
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
  rc = ssh_userauth_publickey(session.get(), config.User.c_str(), key);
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

platform::Result<Sftp> startSftp(ssh_session session) {
  Channel channel(ssh_channel_new(session));
  if (!channel || ssh_channel_open_session(channel.get()) != SSH_OK) {
    return platform::Fail(platform::Errorf("ssh: cannot open a channel: {}", sshError(session)));
  }
  if (ssh_channel_request_subsystem(channel.get(), "sftp") != SSH_OK) {
    return platform::Fail(Error("ssh: subsystem request failed"));
  }
  Sftp sftp(sftp_new_channel(session, channel.get()));
  if (!sftp) return platform::Fail(platform::Errorf("sftp: {}", sshError(session)));
  static_cast<void>(channel.release());  // the SFTP session frees its channel now
  if (sftp_init(sftp.get()) < 0) {
    return platform::Fail(platform::Errorf("sftp: initialisation failed: {}", sshError(session)));
  }
  return sftp;
}

// --- Remote commands.

struct ExecState {
  std::string output;
  std::optional<int> status;
  std::string signal;
  std::string message;
  bool closed = false;
};

int onData(ssh_session, ssh_channel, void* data, uint32_t len, int, void* userdata) {
  static_cast<ExecState*>(userdata)->output.append(static_cast<const char*>(data), len);
  return static_cast<int>(len);
}

void onClose(ssh_session, ssh_channel, void* userdata) { static_cast<ExecState*>(userdata)->closed = true; }

void onExitStatus(ssh_session, ssh_channel, int status, void* userdata) {
  static_cast<ExecState*>(userdata)->status = status;
}

void onExitSignal(ssh_session, ssh_channel, const char* signal, int, const char* errmsg, const char*,
                  void* userdata) {
  auto* state = static_cast<ExecState*>(userdata);
  state->signal = signal != nullptr ? signal : "";
  state->message = errmsg != nullptr ? errmsg : "";
}

// The local number of a signal named as in the SSH protocol; 0 when unknown.
int signalNumber(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kSignals[] = {
      {"ABRT", SIGABRT}, {"ALRM", SIGALRM}, {"FPE", SIGFPE},   {"HUP", SIGHUP},   {"ILL", SIGILL},
      {"INT", SIGINT},   {"KILL", SIGKILL}, {"PIPE", SIGPIPE}, {"QUIT", SIGQUIT}, {"SEGV", SIGSEGV},
      {"TERM", SIGTERM}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
  };
  for (const auto& [n, number] : kSignals) {
    if (n == name) return number;
  }
  return 0;
}

// The error of a command that has ended, or nullopt for success.
std::optional<Error> exitError(const ExecState& state) {
  int status = 0;
  if (state.status) {
    if (*state.status == 0) return std::nullopt;
    status = *state.status;
  } else if (!state.signal.empty()) {
    status = 128 + signalNumber(state.signal);
  } else {
    return Error("wait: remote command exited without exit status or exit signal");
  }
  std::string text = fmt::format("Process exited with status {}", status);
  if (!state.signal.empty()) text += fmt::format(" from signal {}", platform::EscapeControls(state.signal));
  if (!state.message.empty()) {
    text += fmt::format(". Reason was: {}", platform::EscapeControls(state.message));
  }
  return Error(text);
}

// Runs the command in the open channel until the server closes it; nullopt when it ran to its end.
// A command may run silently for long; a keep-alive then shows whether the server is still there.
std::optional<Error> runInChannel(ssh_session session, ssh_channel channel, const std::string& command,
                                  ExecState& state, const ssh_counter_struct& received,
                                  const SSHOptions& options) {
  if (ssh_channel_request_exec(channel, command.c_str()) != SSH_OK) return Error(sshError(session));
  // Nothing is sent to the command's standard input; a command reading it must see its end.
  ssh_channel_send_eof(channel);
  Event event(ssh_event_new());
  if (!event || ssh_event_add_session(event.get(), session) != SSH_OK) {
    return Error("ssh: cannot wait for the command");
  }
  const int interval_ms = static_cast<int>(options.keepalive_interval.count());
  std::optional<Error> failure;
  uint64_t seen = received.in_packets;
  auto quiet_since = std::chrono::steady_clock::now();
  while (!state.closed) {
    if (ssh_event_dopoll(event.get(), interval_ms) == SSH_ERROR) {
      failure = Error(sshError(session));
      break;
    }
    if (state.closed) break;
    if (ssh_channel_is_closed(channel)) {
      failure = Error(fmt::format("ssh: channel closed: {}", sshError(session)));
      break;
    }
    auto now = std::chrono::steady_clock::now();
    if (received.in_packets != seen) {
      seen = received.in_packets;
      quiet_since = now;
      continue;
    }
    if (now - quiet_since < options.keepalive_interval) continue;
    // The server answers a keep-alive at once; libssh waits for that answer up to the time-out.
    ssh_send_keepalive(session);
    if (ssh_is_connected(session) == 0) {
      failure = Error(sshError(session));
      break;
    }
    if (received.in_packets == seen) {
      failure = Error(fmt::format("ssh: connection lost: keep-alive {}", timedOutText(options.timeout)));
      break;
    }
    seen = received.in_packets;
    quiet_since = std::chrono::steady_clock::now();
  }
  ssh_event_remove_session(event.get(), session);
  return failure;
}

// --- Uploads.

std::string sftpCodeText(int code) {
  switch (code) {
    case SSH_FX_EOF:
      return "end of file";
    case SSH_FX_NO_SUCH_FILE:
      return "no such file";
    case SSH_FX_PERMISSION_DENIED:
      return "permission denied";
    case SSH_FX_FAILURE:
      return "failure";
    case SSH_FX_BAD_MESSAGE:
      return "bad message";
    case SSH_FX_NO_CONNECTION:
      return "no connection";
    case SSH_FX_CONNECTION_LOST:
      return "connection lost";
    case SSH_FX_OP_UNSUPPORTED:
      return "operation unsupported";
    case SSH_FX_INVALID_HANDLE:
      return "invalid handle";
    case SSH_FX_NO_SUCH_PATH:
      return "no such path";
    case SSH_FX_FILE_ALREADY_EXISTS:
      return "file already exists";
    case SSH_FX_WRITE_PROTECT:
      return "write protected";
    case SSH_FX_NO_MEDIA:
      return "no media";
    default:
      return fmt::format("status {}", code);
  }
}

Error sftpError(sftp_session sftp, ssh_session session, std::string_view op, std::string_view path) {
  int code = sftp_get_error(sftp);
  std::string reason = code == SSH_FX_OK ? sshError(session) : sftpCodeText(code);
  return platform::Errorf("sftp: {} {}: {}", op, path, reason);
}

// A private-key file larger than this is refused rather than read.
constexpr size_t kMaxPrivateKeyBytes = size_t{1} << 20;

// OpenSSH's SFTP server drops packets larger than this, and sftp_write does not split.
constexpr size_t kMaxWrite = size_t{32} * 1024;

platform::Status writeAll(sftp_session sftp, ssh_session session, sftp_file file, std::string_view data,
                          std::string_view path) {
  while (!data.empty()) {
    size_t chunk = std::min(data.size(), kMaxWrite);
    ssize_t n = sftp_write(file, data.data(), chunk);
    if (n <= 0) return platform::Fail(sftpError(sftp, session, "write", path));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

int64_t unixNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

void SSHSessionClose::operator()(ssh_session_struct* session) const {
  // libssh leaves a socket handed over with SSH_OPTIONS_FD open; it is ours to close.
  socket_t fd = ssh_get_fd(session);
  ssh_disconnect(session);
  ssh_free(session);
  if (fd != SSH_INVALID_SOCKET) ::close(fd);
}

void SFTPSessionClose::operator()(sftp_session_struct* sftp) const { sftp_free(sftp); }

std::string quotePathWord(std::string_view path) {
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string remoteParentDir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return platform::CleanPath(path.substr(0, slash + 1));
}

std::string_view uploadMode(std::string_view remote_path) {
  bool key = remote_path.find(".key") != std::string_view::npos ||
             remote_path.find("key.pem") != std::string_view::npos;
  return key ? "600" : "644";
}

std::string tempUploadName(pid_t pid, int64_t unix_nanos) {
  return fmt::format("/tmp/temp_cert_{}_{}", static_cast<unsigned>(pid), unix_nanos);
}

std::string stagingName(std::string_view path, pid_t pid, int64_t unix_nanos) {
  size_t slash = path.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return fmt::format("{}.{}.keyferry_{}_{}", dir, name, static_cast<unsigned>(pid), unix_nanos);
}

struct SSHClient::Traffic {
  ssh_counter_struct sent{};
  ssh_counter_struct received{};
};

SSHClient::SSHClient(Session client, Sftp sftp, std::unique_ptr<Traffic> traffic, const SSHOptions& options)
    : traffic_(std::move(traffic)), client_(std::move(client)), sftp_(std::move(sftp)), options_(options) {}

platform::Result<SSHClient> NewSSHClient(const SSHConfig& config, const SSHOptions& options) {
  auto data = platform::ReadRegularFile(config.IdentityFile, kMaxPrivateKeyBytes);
  if (!data) return platform::Fail(platform::Wrapf(data.error(), "unable to read private key: {}"));
  auto key = parsePrivateKey(*data);
  if (!key) return platform::Fail(platform::Wrapf(key.error(), "unable to parse private key: {}"));
  auto traffic = std::make_unique<SSHClient::Traffic>();
  auto session = openSession(config, key->get(), options, &traffic->sent, &traffic->received);
  if (!session) return platform::Fail(platform::Wrapf(session.error(), "failed to dial: {}"));
  auto sftp = startSftp(session->get());
  if (!sftp) {
    session->reset();
    return platform::Fail(platform::Wrapf(sftp.error(), "failed to create SFTP client: {}"));
  }
  return SSHClient(std::move(*session), std::move(*sftp), std::move(traffic), options);
}

SSHClient::SSHClient(SSHClient&& other) noexcept = default;

SSHClient::~SSHClient() { Close(); }

SSHClient& SSHClient::operator=(SSHClient&& other) noexcept {
  if (this != &other) {
    Close();
    traffic_ = std::move(other.traffic_);
    client_ = std::move(other.client_);
    sftp_ = std::move(other.sftp_);
    options_ = other.options_;
  }
  return *this;
}

void SSHClient::Close() {
  sftp_.reset();
  client_.reset();
}

CommandResult SSHClient::ExecuteCommand(std::string_view command) {
  const std::string line = toSlashes(command);
  if (!client_) return {.error = Error("failed to create session: ssh: the connection is closed")};
  ssh_session session = client_.get();
  Channel channel(ssh_channel_new(session));
  if (!channel || ssh_channel_open_session(channel.get()) != SSH_OK) {
    return {.error = platform::Errorf("failed to create session: {}", sshError(session))};
  }
  ExecState state;
  ssh_channel_callbacks_struct callbacks{};
  ssh_callbacks_init(&callbacks);
  callbacks.userdata = &state;
  callbacks.channel_data_function = onData;
  callbacks.channel_close_function = onClose;
  callbacks.channel_exit_status_function = onExitStatus;
  callbacks.channel_exit_signal_function = onExitSignal;
  ssh_set_channel_callbacks(channel.get(), &callbacks);

  std::optional<Error> cause =
      runInChannel(session, channel.get(), line, state, traffic_->received, options_);
  ssh_remove_channel_callbacks(channel.get(), &callbacks);
  channel.reset();
  if (!cause) cause = exitError(state);
  if (!cause) return {.output = std::move(state.output), .exit_status = state.status};
  // The output is the server's: it reaches the terminal only with its control characters shown.
  Error error(
      fmt::format("command failed: {}, output: {}", cause->message(), platform::EscapeControls(state.output)),
      *cause);
  return {.output = std::move(state.output), .error = std::move(error), .exit_status = state.status};
}

platform::Status SSHClient::RefuseDirectories(const std::vector<std::string>& remote_paths) {
  // One line per path, "d" for a directory; sudo's own complaints would add lines of their own.
  // test takes no "--": with one operand after its primary, the operand is never an option.
  std::string command;
  for (const std::string& path : remote_paths) {
    if (!command.empty()) command += "; ";
    command += fmt::format("sudo test -d {} && echo d || echo -", quotePathWord(toSlashes(path)));
  }
  CommandResult r = ExecuteCommand(command);
  std::vector<std::string_view> answers;
  std::string_view rest = r.output;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    answers.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  bool understood =
      !r.error && answers.size() == remote_paths.size() &&
      std::all_of(answers.begin(), answers.end(), [](std::string_view a) { return a == "d" || a == "-"; });
  if (!understood) {
    if (r.error) return platform::Fail(platform::Wrapf(*r.error, "failed to check remote paths: {}"));
    return platform::Fail(platform::Errorf("failed to check remote paths: unexpected output: {}",
                                           platform::EscapeControls(r.output)));
  }
  for (size_t i = 0; i < answers.size(); ++i) {
    if (answers[i] == "d") {
      return platform::Fail(platform::Errorf("remote path {} is a directory", remote_paths[i]));
    }
  }
  return {};
}

platform::Status SSHClient::BackupFile(std::string_view remote_path) {
  const std::string path = toSlashes(remote_path);
  const std::string backup = path + ".backup";
  // The copy is made under a name of its own and renamed over the old backup once complete.
  const std::string temp = stagingName(backup, ::getpid(), unixNanos());
  // -T: a directory in the backup's place is an error, not a place to put the copy into.
  CommandResult r =
      ExecuteCommand(fmt::format("sudo cp -- {} {} && sudo mv -T -- {} {}", quotePathWord(path),
                                 quotePathWord(temp), quotePathWord(temp), quotePathWord(backup)));
  if (!r.error) return {};
  // A copy cut short is removed; only root can tell a missing file from one it may read.
  CommandResult exists = ExecuteCommand(
      fmt::format("sudo rm -f -- {}; sudo test -e {}", quotePathWord(temp), quotePathWord(path)));
  if (!exists.error) return platform::Fail(platform::Wrapf(*r.error, "failed to backup file: {}"));
  if (exists.exit_status == 1 && exists.output.empty()) {
    return platform::Fail(platform::Wrapf(Error(r.error->message(), ENOENT), "failed to backup file: {}"));
  }
  return platform::Fail(platform::Errorf("failed to backup file: {}; cannot tell whether the file exists: {}",
                                         r.error->message(), exists.error->message()));
}

platform::Status SSHClient::UploadFile(const std::string& local_path, std::string_view remote_path,
                                       TargetDir target_dir) {
  auto local = platform::OpenRegular(local_path);
  if (!local) return platform::Fail(platform::Wrapf(local.error(), "failed to open local file: {}"));
  auto content = platform::ReadAll(local->get(), local_path);
  if (!content) return platform::Fail(platform::Wrapf(content.error(), "failed to read local file: {}"));
  local->reset();

  const std::string path = toSlashes(remote_path);
  if (path.ends_with('/')) return platform::Fail(platform::Errorf("remote path {} ends in \"/\"", path));
  const std::string temp = tempUploadName(::getpid(), unixNanos());
  if (!sftp_) return platform::Fail(Error("failed to create temp file: sftp: the client is closed"));
  // Private to the SSH user and never an existing file: a key must not be readable, or
  // replaceable, by other users of the host while it waits in /tmp.
  SftpFile file(sftp_open(sftp_.get(), temp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_EXCL, 0600));
  if (!file) {
    return platform::Fail(platform::Wrapf(sftpError(sftp_.get(), client_.get(), "open", temp),
                                          "failed to create temp file: {}"));
  }
  // From here on, no failure may leave the file behind in /tmp.
  auto removeTemp = [&] { sftp_unlink(sftp_.get(), temp.c_str()); };
  platform::Status written = writeAll(sftp_.get(), client_.get(), file.get(), *content, temp);
  file.reset();
  if (!written) {
    removeTemp();
    return platform::Fail(platform::Wrapf(written.error(), "failed to write temp file: {}"));
  }
  // The file gets its final mode while it is still ours alone; the moves keep it.
  if (uploadMode(path) == "644" && sftp_chmod(sftp_.get(), temp.c_str(), 0644) < 0) {
    Error cause = sftpError(sftp_.get(), client_.get(), "chmod", temp);
    removeTemp();
    return platform::Fail(platform::Wrapf(cause, "failed to set the mode of temp file: {}"));
  }

  if (target_dir == TargetDir::kMayBeMissing) {
    CommandResult mkdir =
        ExecuteCommand(fmt::format("sudo mkdir -p -- {}", quotePathWord(remoteParentDir(path))));
    if (mkdir.error) {
      removeTemp();
      return platform::Fail(platform::Wrapf(*mkdir.error, "failed to create remote directory: {}"));
    }
  }
  // Into the target's directory under a name of its own (a copy when /tmp is another file
  // system), then renamed over the target in one step: the path never holds a partial file.
  const std::string staged = stagingName(path, ::getpid(), unixNanos());
  // -T: should the target have become a directory since it was checked, this fails instead of
  // putting the file inside it.
  CommandResult move =
      ExecuteCommand(fmt::format("sudo mv -- {} {} && sudo mv -T -- {} {}", quotePathWord(temp),
                                 quotePathWord(staged), quotePathWord(staged), quotePathWord(path)));
  if (move.error) {
    ExecuteCommand(fmt::format("rm -f -- {}; sudo rm -f -- {}", quotePathWord(temp), quotePathWord(staged)));
    return platform::Fail(platform::Wrapf(*move.error, "failed to move file to final location: {}"));
  }
  return {};
}

}  // namespace internal
