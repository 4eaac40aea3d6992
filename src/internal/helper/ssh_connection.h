// What the parts of SSHClient share: the live connection, its two kinds of channel and the waits
// on them. Private to the SSH client's files; ssh.h is the public face.
//
// ssh_login.cpp         the dial, the handshake, the host-key policy and the log-in
// ssh_connection.cpp    the event loop: waits, keep-alives, the grace after a signal
// ssh_exec.cpp          the exec channel's state machine and how a command ended
// ssh_sftp_channel.cpp  the SFTP channel's state machine, its requests and replies
// ssh_commands.cpp      remote commands (Run, ExecuteCommand) and the pieces of their lines
// ssh_upload.cpp        files placed through SFTP (CreateTemps, FillTemp, RemoveTemps)
// ssh_client.cpp        the SSHClient handle: NewSSHClient, Close, signals
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/helper/sftp.h"
#include "internal/helper/ssh.h"
#include "platform/error.h"
#include "platform/interrupt.h"

namespace internal::ssh_detail {

using Clock = std::chrono::steady_clock;
using Session = std::unique_ptr<ssh_session_struct, SSHSessionClose>;

struct ChannelFree {
  void operator()(ssh_channel_struct* channel) const { ssh_channel_free(channel); }
};
using Channel = std::unique_ptr<ssh_channel_struct, ChannelFree>;

struct EventFree {
  void operator()(ssh_event_struct* event) const { ssh_event_free(event); }
};
using Event = std::unique_ptr<ssh_event_struct, EventFree>;

// libssh's last error text, made safe to print; "unknown error" when it has none.
std::string sshError(ssh_session session);

// "timed out: no answer from the server within 30 s" ("... 1500 ms" for a bound that is not
// whole seconds).
std::string timedOutText(std::chrono::milliseconds timeout);

// The deadline `limit` from now, without overflow for "no limit".
Clock::time_point deadlineAfter(std::chrono::milliseconds limit);

// Dials, runs the handshake, checks the host key against ~/.ssh/known_hosts and logs in with
// the one key; the session counts its packets into `sent` and `received`.
platform::Result<Session> openSession(const SSHConfig& config, ssh_key key, const SSHOptions& options,
                                      ssh_counter sent, ssh_counter received);

// What a remote command has sent so far, as the exec channel's callbacks record it.
struct ExecState {
  std::string output;  // both streams in arrival order
  std::string out;
  std::string err;
  std::optional<int> status;
  std::string signal;
  std::string message;
  bool closed = false;
};

// The error of a command that has ended, or nullopt for success.
std::optional<platform::Error> exitError(const ExecState& state);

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
  std::optional<platform::Error> failure;  // kFailed: why
};

// The SFTP channel: its start, then requests and their replies by id.
struct SftpChannel : CallbackChannel {
  enum class Phase { kOpening, kSubsystem, kStarting, kReady, kFailed };

  Phase phase = Phase::kOpening;
  bool subsystem_started = false;
  std::optional<platform::Error> failure;  // kFailed: why
  sftp::Reader reader;
  std::string unsent;  // requests the channel's window has not taken yet
  std::map<uint32_t, sftp::Reply> replies;
  uint32_t next_id = 1;
};

// How a wait ended when what it waited for did not happen.
struct WaitEnd {
  enum class Why { kLost, kLimit, kInterrupted } why;
  platform::Error error;
};

}  // namespace internal::ssh_detail

namespace internal {

// The live connection. libssh runs in non-blocking mode after the log-in: every wait goes through
// waitUntil, which polls the session, moves channel opens and requests on as their answers come
// in, sends keep-alives into silence and notices signals.
struct SSHClient::Connection {
  using Clock = ssh_detail::Clock;
  using ExecChannel = ssh_detail::ExecChannel;
  using SftpChannel = ssh_detail::SftpChannel;
  using WaitEnd = ssh_detail::WaitEnd;

  explicit Connection(const SSHOptions& opts) : options(opts) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Event loop (ssh_connection.cpp).
  platform::Status Start();
  std::optional<WaitEnd> waitUntil(const std::function<bool()>& done,
                                   Clock::time_point deadline = Clock::time_point::max());
  void advance();
  void sendKeepalive();

  // Exec channels (ssh_exec.cpp) and the command run on one (ssh_commands.cpp).
  ExecChannel* openExecChannel();
  void advanceExec(ExecChannel& exec);
  RemoteRun run(const std::string& command, Clock::time_point deadline);

  // The SFTP channel (ssh_sftp_channel.cpp).
  platform::Status startSftp();
  void advanceSftp();
  uint32_t sendSftp(const std::function<std::string(uint32_t)>& request);
  std::optional<WaitEnd> awaitReplies(const std::vector<uint32_t>& ids);

  SSHOptions options;
  ssh_counter_struct sent{};
  ssh_counter_struct received{};  // both outlive the session, which counts into them
  ssh_detail::Session session;
  ssh_detail::Event event;
  int wake_fd = -1;
  std::unique_ptr<SftpChannel> sftp;
  std::vector<std::unique_ptr<ExecChannel>> execs;  // the spare one and the one running
  platform::InterruptGuard interrupt;
  std::optional<platform::Error> lost;
  std::optional<Clock::time_point> grace_end;  // set by the first signal
  bool cleanup_started = false;
};

}  // namespace internal
