// The SFTP channel: the subsystem's start, then requests that travel together and their replies
// by id.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <algorithm>
#include <string_view>

#include "internal/helper/sftp.h"
#include "internal/helper/ssh_connection.h"

namespace internal {

using platform::Error;
using ssh_detail::sshError;
using ssh_detail::WaitEnd;

namespace {

using SftpChannel = ssh_detail::SftpChannel;

// Called by libssh with the SftpChannel that startSftp registered as userdata. It feeds the new
// bytes to the reader and then takes out every complete reply. It returns len, so libssh counts
// all the bytes as consumed, even those it ignores.
int onSftpData(ssh_session, ssh_channel, void* data, uint32_t len, int is_stderr, void* userdata) {
  auto* sftp = static_cast<SftpChannel*>(userdata);
  // Text the server writes to stderr is dropped, but it is still reported as consumed.
  if (is_stderr != 0) return static_cast<int>(len);
  sftp->reader.Feed(std::string_view(static_cast<const char*>(data), len));
  // The loop ends when the reader fails, or when Next yields an empty optional because no whole
  // reply is buffered yet. Once the phase is kFailed, later data is only fed in and never parsed.
  while (sftp->phase != SftpChannel::Phase::kFailed) {
    auto reply = sftp->reader.Next();
    if (!reply) {
      // A parse error fails the channel for good, and the reader's own error is kept as the reason
      // that startSftp and awaitReplies report.
      sftp->phase = SftpChannel::Phase::kFailed;
      sftp->failure = reply.error();
    } else if (!*reply) {
      break;
    } else if ((*reply)->kind == sftp::Reply::kVersion) {
      // The version reply answers the Init that advanceSftp queues. It moves the channel to kReady
      // only from kStarting; in any other phase it is ignored.
      if (sftp->phase == SftpChannel::Phase::kStarting) sftp->phase = SftpChannel::Phase::kReady;
    } else {
      // Replies are kept by id until a caller extracts or erases them. A second reply with the
      // same id replaces the first.
      sftp->replies[(*reply)->id] = std::move(**reply);
    }
  }
  return static_cast<int>(len);
}

void onSftpClose(ssh_session, ssh_channel, void* userdata) {
  auto* sftp = static_cast<SftpChannel*>(userdata);
  // An earlier, more specific failure is kept rather than overwritten by the close.
  if (sftp->phase == SftpChannel::Phase::kFailed) return;
  sftp->phase = SftpChannel::Phase::kFailed;
  sftp->failure = Error("the server closed the SFTP channel");
}

}  // namespace

platform::Status SSHClient::Connection::startSftp() {
  sftp = std::make_unique<SftpChannel>();
  sftp->channel.reset(ssh_channel_new(session.get()));
  if (!sftp->channel)
    return platform::Fail(platform::Errorf("ssh: cannot open a channel: {}", sshError(session.get())));
  // The callbacks struct lives inside the heap SftpChannel that sftp owns, so both it and userdata
  // stay valid at one address for as long as the channel does.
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
    // The phase is still kOpening, so the wait ended before the open finished. The wait's own
    // error is the reason.
    if (sftp->phase == SftpChannel::Phase::kOpening)
      return platform::Fail(platform::Wrapf(end->error, "ssh: cannot open a channel: {}"));
    return platform::Fail(Error("ssh: subsystem request failed"));
  }
  // After the start, a reader error, a close or a write error takes precedence over the reason the
  // wait ended.
  return platform::Fail(
      platform::Wrapf(sftp->failure.value_or(end->error), "sftp: initialisation failed: {}"));
}

// Moves the channel through kOpening, kSubsystem and kStarting, one libssh call per step. A result
// other than SSH_OK or SSH_ERROR leaves the phase unchanged, so the next call retries that step.
// Since the steps fall through, one call can finish several steps and then flush what is queued.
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
      // Init is appended to whatever is queued. Nothing is written before kStarting, so earlier
      // requests wait in unsent.
      sftp->unsent += sftp::Init();
    }
  }
  if ((sftp->phase == SftpChannel::Phase::kStarting || sftp->phase == SftpChannel::Phase::kReady) &&
      !sftp->unsent.empty()) {
    // The write may take fewer bytes than offered, and the rest stays queued. For example, with
    // 40000 bytes queued and n = 32768, 7232 bytes remain for the next call.
    int n = ssh_channel_write(channel, sftp->unsent.data(), static_cast<uint32_t>(sftp->unsent.size()));
    if (n == SSH_ERROR) {
      sftp->phase = SftpChannel::Phase::kFailed;
      sftp->failure = Error(sshError(session.get()));
    } else if (n > 0) {
      sftp->unsent.erase(0, static_cast<size_t>(n));
    }
  }
}

// Ids rise by one per request. The request text is built with the id it will be answered by, and
// the caller awaits that returned id. sftp must already exist.
uint32_t SSHClient::Connection::sendSftp(const std::function<std::string(uint32_t)>& request) {
  const uint32_t id = sftp->next_id++;
  sftp->unsent += request(id);
  advanceSftp();
  return id;
}

std::optional<WaitEnd> SSHClient::Connection::awaitReplies(const std::vector<uint32_t>& ids) {
  // Replies stay in the map for the caller to take. An empty id list ends the wait at once.
  std::optional<WaitEnd> end = waitUntil([&] {
    if (sftp->phase == SftpChannel::Phase::kFailed) return true;
    return std::all_of(ids.begin(), ids.end(), [&](uint32_t id) { return sftp->replies.contains(id); });
  });
  // When the predicate ended the wait because the channel failed, end is empty. It becomes a kLost
  // end so that callers always get a reason. An empty result therefore means every reply arrived.
  if (!end && sftp->phase == SftpChannel::Phase::kFailed) {
    end = WaitEnd{WaitEnd::Why::kLost, sftp->failure.value_or(Error("the server closed the SFTP channel"))};
  }
  return end;
}

}  // namespace internal
