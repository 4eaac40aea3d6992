// Remote commands, each in a session channel of its own, and the pieces of their command lines.
#include <libssh/libssh.h>

#include <algorithm>

#include <fmt/format.h>

#include "internal/helper/ssh_connection.h"
#include "platform/text.h"

namespace internal {

using platform::Error;
using ssh_detail::deadlineAfter;
using ssh_detail::exitError;
using ssh_detail::sshError;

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

}  // namespace internal
