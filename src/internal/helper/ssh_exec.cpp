// The exec channel: one command from the request to open its channel to the channel's close,
// and how the command ended.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <csignal>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "internal/helper/ssh_connection.h"
#include "platform/text.h"

namespace internal {

namespace ssh_detail {

using platform::Error;

namespace {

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

}  // namespace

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

}  // namespace ssh_detail

using platform::Error;
using ssh_detail::ExecChannel;
using ssh_detail::ExecState;
using ssh_detail::sshError;

namespace {

// The callbacks record what the command sends; the wait that is under way looks at it.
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

}  // namespace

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

}  // namespace internal
