#include <arpa/inet.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive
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
#include <functional>
#include <map>

#include "internal/helper/dial.h"
#include "internal/helper/sftp.h"
#include "internal/helper/ssh.h"
#include "platform/interrupt.h"
#include "platform/os.h"
#include "platform/text.h"

namespace internal {

namespace {

using platform::Error;

using Session = std::unique_ptr<ssh_session_struct, SSHSessionClose>;

struct ChannelFree {
  void operator()(ssh_channel_struct* channel) const { ssh_channel_free(channel); }
};
using Channel = std::unique_ptr<ssh_channel_struct, ChannelFree>;

struct EventFree {
  void operator()(ssh_event_struct* event) const { ssh_event_free(event); }
};
using Event = std::unique_ptr<ssh_event_struct, EventFree>;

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

// --- Connecting.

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

// --- Remote commands.

struct ExecState {
  std::string output;  // both streams in arrival order
  std::string out;
  std::string err;
  std::optional<int> status;
  std::string signal;
  std::string message;
  bool closed = false;
};

int onData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* userdata) {
  auto* state = static_cast<ExecState*>(userdata);
  const std::string_view bytes(static_cast<const char*>(data), len);
  state->output += bytes;
  (is_stderr != 0 ? state->err : state->out) += bytes;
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

// A channel with callbacks of ours, which go before the channel does.
struct CallbackChannel {
  CallbackChannel() { ssh_callbacks_init(&callbacks); }
  ~CallbackChannel() {
    if (channel) ssh_remove_channel_callbacks(channel.get(), &callbacks);
  }
  CallbackChannel(const CallbackChannel&) = delete;
  CallbackChannel& operator=(const CallbackChannel&) = delete;

  Channel channel;
  ssh_channel_callbacks_struct callbacks{};
};

// A session channel for one command, from the request to open it to its close.
struct ExecChannel : CallbackChannel {
  enum class Phase { kOpening, kOpen, kRequested, kRunning, kFailed };

  ExecState state;
  Phase phase = Phase::kOpening;
  std::string command;
  std::optional<Error> failure;  // kFailed: why
};

// The SFTP channel: its start, then requests and their replies by id.
struct SftpChannel : CallbackChannel {
  enum class Phase { kOpening, kSubsystem, kStarting, kReady, kFailed };

  Phase phase = Phase::kOpening;
  bool subsystem_started = false;
  std::optional<Error> failure;  // kFailed: why
  sftp::Reader reader;
  std::string unsent;  // requests the channel's window has not taken yet
  std::map<uint32_t, sftp::Reply> replies;
  uint32_t next_id = 1;
};

int onSftpData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* userdata) {
  auto* sftp = static_cast<SftpChannel*>(userdata);
  if (is_stderr != 0) return static_cast<int>(len);
  sftp->reader.Feed(std::string_view(static_cast<const char*>(data), len));
  while (sftp->phase != SftpChannel::Phase::kFailed) {
    auto reply = sftp->reader.Next();
    if (!reply) {
      sftp->phase = SftpChannel::Phase::kFailed;
      sftp->failure = reply.error();
    } else if (!*reply) {
      break;
    } else if ((*reply)->kind == sftp::Reply::kVersion) {
      if (sftp->phase == SftpChannel::Phase::kStarting) sftp->phase = SftpChannel::Phase::kReady;
    } else {
      sftp->replies[(*reply)->id] = std::move(**reply);
    }
  }
  return static_cast<int>(len);
}

void onSftpClose(ssh_session, ssh_channel, void* userdata) {
  auto* sftp = static_cast<SftpChannel*>(userdata);
  if (sftp->phase == SftpChannel::Phase::kFailed) return;
  sftp->phase = SftpChannel::Phase::kFailed;
  sftp->failure = Error("the server closed the SFTP channel");
}

int onWake(socket_t fd, int, void*) {
  char buf[64];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  return 0;
}

// A private-key file larger than this is refused rather than read.
constexpr size_t kMaxPrivateKeyBytes = size_t{1} << 20;

using Clock = std::chrono::steady_clock;

// The deadline `limit` from now, without overflow for "no limit".
Clock::time_point deadlineAfter(std::chrono::milliseconds limit) {
  if (limit >= std::chrono::hours(24 * 365)) return Clock::time_point::max();
  return Clock::now() + limit;
}

// How a wait ended when what it waited for did not happen.
struct WaitEnd {
  enum class Why { kLost, kLimit, kInterrupted } why;
  Error error;
};

}  // namespace

void SSHSessionClose::operator()(ssh_session_struct* session) const {
  // libssh leaves a socket handed over with SSH_OPTIONS_FD open; it is ours to close.
  socket_t fd = ssh_get_fd(session);
  ssh_disconnect(session);
  ssh_free(session);
  if (fd != SSH_INVALID_SOCKET) ::close(fd);
}

std::string toSlashes(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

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

std::string tempUploadName(pid_t pid, int64_t unix_nanos) {
  return fmt::format("/tmp/temp_cert_{}_{}", static_cast<unsigned>(pid), unix_nanos);
}

// The live connection. libssh runs in non-blocking mode after the log-in: every wait goes through
// waitUntil, which polls the session, moves channel opens and requests on as their answers come
// in, sends keep-alives into silence and notices signals.
struct SSHClient::Connection {
  explicit Connection(const SSHOptions& opts) : options(opts) {}
  ~Connection() {
    execs.clear();
    sftp.reset();
    if (event) {
      if (wake_fd >= 0) ssh_event_remove_fd(event.get(), wake_fd);
      ssh_event_remove_session(event.get(), session.get());
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  platform::Status Start();
  std::optional<WaitEnd> waitUntil(const std::function<bool()>& done,
                                   Clock::time_point deadline = Clock::time_point::max());
  void advance();
  void advanceExec(ExecChannel& exec);
  void advanceSftp();
  ExecChannel* openExecChannel();
  RemoteRun run(const std::string& command, Clock::time_point deadline);
  uint32_t sendSftp(const std::function<std::string(uint32_t)>& request);
  std::optional<WaitEnd> awaitReplies(const std::vector<uint32_t>& ids);
  void sendKeepalive();

  SSHOptions options;
  ssh_counter_struct sent{};
  ssh_counter_struct received{};  // both outlive the session, which counts into them
  Session session;
  Event event;
  int wake_fd = -1;
  std::unique_ptr<SftpChannel> sftp;
  std::vector<std::unique_ptr<ExecChannel>> execs;  // the spare one and the one running
  platform::InterruptGuard interrupt;
  std::optional<Error> lost;
  std::optional<Clock::time_point> grace_end;  // set by the first signal
  bool cleanup_started = false;
};

platform::Status SSHClient::Connection::Start() {
  ssh_set_blocking(session.get(), 0);
  event.reset(ssh_event_new());
  if (!event || ssh_event_add_session(event.get(), session.get()) != SSH_OK) {
    return platform::Fail(Error("ssh: cannot wait for the server"));
  }
  // From here on a signal is the caller's to handle: what the client started is undone first.
  interrupt.SetCleanupPending(true);
  wake_fd = platform::InterruptGuard::WakeFd();
  if (wake_fd >= 0 && ssh_event_add_fd(event.get(), wake_fd, POLLIN, onWake, nullptr) != SSH_OK) {
    wake_fd = -1;
  }
  sftp = std::make_unique<SftpChannel>();
  sftp->channel.reset(ssh_channel_new(session.get()));
  if (!sftp->channel)
    return platform::Fail(platform::Errorf("ssh: cannot open a channel: {}", sshError(session.get())));
  sftp->callbacks.userdata = sftp.get();
  sftp->callbacks.channel_data_function = onSftpData;
  sftp->callbacks.channel_close_function = onSftpClose;
  ssh_set_channel_callbacks(sftp->channel.get(), &sftp->callbacks);
  // The first command's channel opens alongside.
  openExecChannel();
  std::optional<WaitEnd> end = waitUntil([&] {
    return sftp->phase == SftpChannel::Phase::kReady || sftp->phase == SftpChannel::Phase::kFailed;
  });
  if (sftp->phase == SftpChannel::Phase::kReady) return {};
  // Failures to open the channel or start the subsystem carry their own words.
  if (!sftp->subsystem_started) {
    if (sftp->failure) return platform::Fail(*sftp->failure);
    if (sftp->phase == SftpChannel::Phase::kOpening)
      return platform::Fail(platform::Wrapf(end->error, "ssh: cannot open a channel: {}"));
    return platform::Fail(Error("ssh: subsystem request failed"));
  }
  return platform::Fail(
      platform::Wrapf(sftp->failure.value_or(end->error), "sftp: initialisation failed: {}"));
}

ExecChannel* SSHClient::Connection::openExecChannel() {
  auto exec = std::make_unique<ExecChannel>();
  exec->channel.reset(ssh_channel_new(session.get()));
  if (!exec->channel) {
    exec->phase = ExecChannel::Phase::kFailed;
    exec->failure = platform::Errorf("failed to create session: {}", sshError(session.get()));
  } else {
    exec->callbacks.userdata = &exec->state;
    exec->callbacks.channel_data_function = onData;
    exec->callbacks.channel_close_function = onClose;
    exec->callbacks.channel_exit_status_function = onExitStatus;
    exec->callbacks.channel_exit_signal_function = onExitSignal;
    ssh_set_channel_callbacks(exec->channel.get(), &exec->callbacks);
    advanceExec(*exec);  // sends the request to open it
  }
  execs.push_back(std::move(exec));
  return execs.back().get();
}

void SSHClient::Connection::advanceExec(ExecChannel& exec) {
  // In non-blocking mode each call sends its request the first time and afterwards tells whether
  // the answer has come.
  if (exec.phase == ExecChannel::Phase::kOpening) {
    int rc = ssh_channel_open_session(exec.channel.get());
    if (rc == SSH_OK) {
      exec.phase = ExecChannel::Phase::kOpen;
    } else if (rc == SSH_ERROR) {
      exec.phase = ExecChannel::Phase::kFailed;
      exec.failure = platform::Errorf("failed to create session: {}", sshError(session.get()));
    }
  }
  if (exec.phase == ExecChannel::Phase::kRequested) {
    int rc = ssh_channel_request_exec(exec.channel.get(), exec.command.c_str());
    if (rc == SSH_OK) {
      exec.phase = ExecChannel::Phase::kRunning;
    } else if (rc == SSH_ERROR) {
      exec.phase = ExecChannel::Phase::kFailed;
      exec.failure = Error(sshError(session.get()));
    }
  }
}

void SSHClient::Connection::advanceSftp() {
  if (!sftp) return;
  ssh_channel channel = sftp->channel.get();
  if (sftp->phase == SftpChannel::Phase::kOpening) {
    int rc = ssh_channel_open_session(channel);
    if (rc == SSH_ERROR) {
      sftp->phase = SftpChannel::Phase::kFailed;
      sftp->failure = platform::Errorf("ssh: cannot open a channel: {}", sshError(session.get()));
    } else if (rc == SSH_OK) {
      sftp->phase = SftpChannel::Phase::kSubsystem;
    }
  }
  if (sftp->phase == SftpChannel::Phase::kSubsystem) {
    int rc = ssh_channel_request_subsystem(channel, "sftp");
    if (rc == SSH_ERROR) {
      sftp->phase = SftpChannel::Phase::kFailed;
      sftp->failure = Error("ssh: subsystem request failed");
    } else if (rc == SSH_OK) {
      // The server opens the channel's window only once the subsystem runs.
      sftp->phase = SftpChannel::Phase::kStarting;
      sftp->subsystem_started = true;
      sftp->unsent += sftp::Init();
    }
  }
  if ((sftp->phase == SftpChannel::Phase::kStarting || sftp->phase == SftpChannel::Phase::kReady) &&
      !sftp->unsent.empty()) {
    int n = ssh_channel_write(channel, sftp->unsent.data(), static_cast<uint32_t>(sftp->unsent.size()));
    if (n == SSH_ERROR) {
      sftp->phase = SftpChannel::Phase::kFailed;
      sftp->failure = Error(sshError(session.get()));
    } else if (n > 0) {
      sftp->unsent.erase(0, static_cast<size_t>(n));
    }
  }
}

void SSHClient::Connection::advance() {
  for (auto& exec : execs) advanceExec(*exec);
  advanceSftp();
}

void SSHClient::Connection::sendKeepalive() {
  // libssh sends a keep-alive only every other call: the call after one collects the answer to
  // the last. The packet count tells which call this was.
  const uint64_t before = sent.out_packets;
  ssh_send_keepalive(session.get());
  if (sent.out_packets == before) ssh_send_keepalive(session.get());
}

std::optional<WaitEnd> SSHClient::Connection::waitUntil(const std::function<bool()>& done,
                                                        Clock::time_point deadline) {
  // A lost connection answers nothing more: no wait on it may take the bound a second time.
  if (lost) return WaitEnd{WaitEnd::Why::kLost, *lost};
  uint64_t seen = received.in_packets;
  Clock::time_point quiet_since = Clock::now();
  bool keepalive_sent = false;
  Clock::time_point keepalive_at = quiet_since;
  while (true) {
    if (!grace_end && platform::InterruptGuard::Interrupted()) grace_end = Clock::now() + kInterruptWait;
    advance();
    if (done()) return std::nullopt;
    if (ssh_is_connected(session.get()) == 0) {
      lost = Error(sshError(session.get()));
      return WaitEnd{WaitEnd::Why::kLost, *lost};
    }
    Clock::time_point now = Clock::now();
    if (grace_end && now >= *grace_end) return WaitEnd{WaitEnd::Why::kInterrupted, Error("interrupted")};
    if (now >= deadline) return WaitEnd{WaitEnd::Why::kLimit, Error("ssh: gave up waiting for the server")};
    if (received.in_packets != seen) {
      seen = received.in_packets;
      quiet_since = now;
      keepalive_sent = false;
    }
    // A wait may be silent for long (a command that prints nothing); a keep-alive then shows
    // whether the server is still there.
    if (keepalive_sent && now - keepalive_at >= options.timeout) {
      lost = Error(fmt::format("ssh: connection lost: keep-alive {}", timedOutText(options.timeout)));
      return WaitEnd{WaitEnd::Why::kLost, *lost};
    }
    if (!keepalive_sent && now - quiet_since >= options.keepalive_interval) {
      sendKeepalive();
      keepalive_sent = true;
      keepalive_at = now;
    }
    Clock::time_point wake = std::min(
        keepalive_sent ? keepalive_at + options.timeout : quiet_since + options.keepalive_interval, deadline);
    if (grace_end) wake = std::min(wake, *grace_end);
    auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now).count();
    int timeout_ms = static_cast<int>(std::clamp<int64_t>(left, 0, 60'000));
    if (ssh_event_dopoll(event.get(), timeout_ms) == SSH_ERROR && ssh_is_connected(session.get()) == 0) {
      lost = Error(sshError(session.get()));
      return WaitEnd{WaitEnd::Why::kLost, *lost};
    }
  }
}

RemoteRun SSHClient::Connection::run(const std::string& command, Clock::time_point deadline) {
  // The spare channel opened with the last command is taken; the next one opens alongside.
  std::erase_if(execs, [](const std::unique_ptr<ExecChannel>& e) {
    return e->command.empty() && e->phase == ExecChannel::Phase::kFailed;
  });
  auto spare = std::find_if(execs.begin(), execs.end(),
                            [](const std::unique_ptr<ExecChannel>& e) { return e->command.empty(); });
  ExecChannel* exec = spare != execs.end() ? spare->get() : openExecChannel();
  exec->command = command;
  if (!lost) openExecChannel();
  auto release = [&] {
    std::erase_if(execs, [&](const std::unique_ptr<ExecChannel>& e) { return e.get() == exec; });
  };

  RemoteRun r;
  std::optional<WaitEnd> end =
      waitUntil([&] { return exec->phase != ExecChannel::Phase::kOpening; }, deadline);
  if (end) exec->failure = platform::Wrapf(end->error, "failed to create session: {}");
  if (end || exec->phase == ExecChannel::Phase::kFailed) {
    r.failure = exec->failure;
    r.timed_out = end && end->why == WaitEnd::Why::kLimit;
    release();
    return r;
  }
  exec->phase = ExecChannel::Phase::kRequested;
  advanceExec(*exec);
  // Nothing is sent to the command's standard input; a command reading it must see its end.
  ssh_channel_send_eof(exec->channel.get());
  end = waitUntil([&] { return exec->state.closed || exec->phase == ExecChannel::Phase::kFailed; },
                  deadline);
  r.started = exec->phase != ExecChannel::Phase::kFailed;
  if (end) {
    r.failure = end->error;
    r.timed_out = end->why == WaitEnd::Why::kLimit;
  } else if (exec->phase == ExecChannel::Phase::kFailed) {
    r.failure = exec->failure;
  } else if (!exec->state.closed && ssh_channel_is_closed(exec->channel.get()) != 0) {
    r.failure = Error(fmt::format("ssh: channel closed: {}", sshError(session.get())));
  }
  r.output = std::move(exec->state.output);
  r.out = std::move(exec->state.out);
  r.err = std::move(exec->state.err);
  r.exit_status = exec->state.status;
  if (!r.failure) r.failure = exitError(exec->state);
  // A command still running has nothing more to tell us; closing its channel leaves it to finish.
  release();
  return r;
}

uint32_t SSHClient::Connection::sendSftp(const std::function<std::string(uint32_t)>& request) {
  const uint32_t id = sftp->next_id++;
  sftp->unsent += request(id);
  advanceSftp();
  return id;
}

std::optional<WaitEnd> SSHClient::Connection::awaitReplies(const std::vector<uint32_t>& ids) {
  std::optional<WaitEnd> end = waitUntil([&] {
    if (sftp->phase == SftpChannel::Phase::kFailed) return true;
    return std::all_of(ids.begin(), ids.end(), [&](uint32_t id) { return sftp->replies.contains(id); });
  });
  if (!end && sftp->phase == SftpChannel::Phase::kFailed) {
    end = WaitEnd{WaitEnd::Why::kLost, sftp->failure.value_or(Error("the server closed the SFTP channel"))};
  }
  return end;
}

SSHClient::SSHClient(std::unique_ptr<Connection> connection) : conn_(std::move(connection)) {}

platform::Result<SSHClient> NewSSHClient(const SSHConfig& config, const SSHOptions& options) {
  auto data = platform::ReadRegularFile(config.identity_file, kMaxPrivateKeyBytes);
  if (!data) return platform::Fail(platform::Wrapf(data.error(), "unable to read private key: {}"));
  auto key = parsePrivateKey(*data);
  if (!key) return platform::Fail(platform::Wrapf(key.error(), "unable to parse private key: {}"));
  auto conn = std::make_unique<SSHClient::Connection>(options);
  auto session = openSession(config, key->get(), options, &conn->sent, &conn->received);
  if (!session) return platform::Fail(platform::Wrapf(session.error(), "failed to dial: {}"));
  conn->session = std::move(*session);
  if (auto s = conn->Start(); !s) {
    conn.reset();
    return platform::Fail(platform::Wrapf(s.error(), "failed to create SFTP client: {}"));
  }
  return SSHClient(std::move(conn));
}

SSHClient::SSHClient(SSHClient&& other) noexcept = default;

SSHClient::~SSHClient() { Close(); }

SSHClient& SSHClient::operator=(SSHClient&& other) noexcept {
  if (this != &other) {
    Close();
    conn_ = std::move(other.conn_);
  }
  return *this;
}

void SSHClient::Close() { conn_.reset(); }

bool SSHClient::Interrupted() { return platform::InterruptGuard::Interrupted(); }

void SSHClient::StartCleanup() {
  if (!conn_ || !Interrupted() || conn_->cleanup_started) return;
  conn_->cleanup_started = true;
  conn_->grace_end = Clock::now() + kInterruptCleanup;
}

std::optional<Error> SSHClient::Lost() const { return conn_ ? conn_->lost : std::nullopt; }

CommandResult SSHClient::ExecuteCommand(std::string_view command) {
  RemoteRun r = Run(toSlashes(command));
  if (!r.failure) return {.output = std::move(r.output), .exit_status = r.exit_status};
  if (!r.started) return {.error = std::move(r.failure)};
  // The output is the server's: it reaches the terminal only with its control characters shown.
  Error error(fmt::format("command failed: {}, output: {}", r.failure->message(),
                          platform::EscapeControls(r.output)),
              *r.failure);
  return {.output = std::move(r.output), .error = std::move(error), .exit_status = r.exit_status};
}

RemoteRun SSHClient::Run(std::string_view command, std::chrono::milliseconds limit) {
  if (!conn_) return {.failure = Error("failed to create session: ssh: the connection is closed")};
  return conn_->run(std::string(command), deadlineAfter(limit));
}

std::vector<platform::Result<std::string>> SSHClient::CreateTemps(const std::vector<std::string>& paths) {
  std::vector<platform::Result<std::string>> results;
  if (!conn_) {
    for (const std::string& path : paths) {
      results.push_back(platform::Fail(platform::Errorf(
          "failed to create temp file: sftp: open {}: the client is closed", path)));
    }
    return results;
  }
  Connection& c = *conn_;
  // Private to the SSH user and never an existing file: a key must not be readable, or
  // replaceable, by other users of the host while it waits in /tmp.
  std::vector<uint32_t> ids;
  for (const std::string& path : paths) {
    ids.push_back(c.sendSftp([&](uint32_t id) {
      return sftp::Open(id, path, sftp::kRead | sftp::kWrite | sftp::kCreate | sftp::kTruncate | sftp::kExclusive,
                        0600);
    }));
  }
  std::optional<WaitEnd> end = c.awaitReplies(ids);
  for (size_t i = 0; i < paths.size(); ++i) {
    auto reply = c.sftp->replies.extract(ids[i]);
    if (reply && reply.mapped().kind == sftp::Reply::kHandle) {
      results.push_back(reply.mapped().handle);
      continue;
    }
    std::string reason = !reply ? (end ? end->error.message() : std::string("no reply"))
                         : reply.mapped().kind == sftp::Reply::kStatus ? sftp::StatusText(reply.mapped().status)
                                                                       : std::string("bad message: unexpected reply");
    results.push_back(platform::Fail(
        platform::Errorf("failed to create temp file: sftp: open {}: {}", paths[i], reason)));
  }
  return results;
}

platform::Status SSHClient::FillTemp(std::string_view path, std::string_view handle, std::string_view data) {
  if (!conn_) return platform::Fail(platform::Errorf("failed to write temp file: sftp: write {}: the client is closed", path));
  Connection& c = *conn_;
  // The writes and the close travel together.
  std::vector<uint32_t> writes;
  for (uint64_t offset = 0; !data.empty();) {
    std::string_view chunk = data.substr(0, sftp::kMaxWriteData);
    writes.push_back(c.sendSftp([&](uint32_t id) { return sftp::Write(id, handle, offset, chunk); }));
    offset += chunk.size();
    data.remove_prefix(chunk.size());
  }
  const uint32_t close_id = c.sendSftp([&](uint32_t id) { return sftp::Close(id, handle); });
  std::vector<uint32_t> all = writes;
  all.push_back(close_id);
  std::optional<WaitEnd> end = c.awaitReplies(all);

  auto failure = [&](std::string_view op, uint32_t id) -> std::optional<Error> {
    auto it = c.sftp->replies.find(id);
    if (it != c.sftp->replies.end() && it->second.kind == sftp::Reply::kStatus && it->second.status == sftp::kOk) {
      return std::nullopt;
    }
    std::string reason = it == c.sftp->replies.end() ? (end ? end->error.message() : std::string("no reply"))
                         : it->second.kind == sftp::Reply::kStatus ? sftp::StatusText(it->second.status)
                                                                   : std::string("bad message: unexpected reply");
    return platform::Errorf("failed to write temp file: sftp: {} {}: {}", op, path, reason);
  };
  std::optional<Error> error;
  for (uint32_t id : writes) {
    if ((error = failure("write", id))) break;
  }
  if (!error) error = failure("close", close_id);
  for (uint32_t id : all) c.sftp->replies.erase(id);
  if (error) return platform::Fail(*error);
  return {};
}

void SSHClient::RemoveTemps(const std::vector<std::string>& paths) {
  if (!conn_ || paths.empty()) return;
  Connection& c = *conn_;
  std::vector<uint32_t> ids;
  for (const std::string& path : paths) {
    ids.push_back(c.sendSftp([&](uint32_t id) { return sftp::Remove(id, path); }));
  }
  c.awaitReplies(ids);
  for (uint32_t id : ids) c.sftp->replies.erase(id);
}

}  // namespace internal
