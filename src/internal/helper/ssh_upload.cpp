// Files placed on the server through SFTP: made private and new, filled, and removed again.
#include <optional>
#include <string>
#include <vector>

#include "internal/helper/sftp.h"
#include "internal/helper/ssh_connection.h"

namespace internal {

using platform::Error;
using ssh_detail::WaitEnd;

namespace {

// Why a request got no reply of the kind it wanted: the server's status, another reply, or,
// without a reply, what ended the wait.
std::string failureReason(const sftp::Reply* reply, const std::optional<WaitEnd>& end) {
  if (reply == nullptr) return end ? end->error.message() : std::string("no reply");
  if (reply->kind == sftp::Reply::kStatus) return sftp::StatusText(reply->status);
  return "bad message: unexpected reply";
}

}  // namespace

std::vector<platform::Result<std::string>> SSHClient::CreateTemps(const std::vector<std::string>& paths) {
  std::vector<platform::Result<std::string>> results;
  if (!conn_) {
    for (const std::string& path : paths) {
      results.emplace_back(platform::Fail(platform::Errorf(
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
      results.emplace_back(reply.mapped().handle);
      continue;
    }
    results.emplace_back(platform::Fail(platform::Errorf("failed to create temp file: sftp: open {}: {}", paths[i],
                                                      failureReason(reply ? &reply.mapped() : nullptr, end))));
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
    return platform::Errorf("failed to write temp file: sftp: {} {}: {}", op, path,
                            failureReason(it == c.sftp->replies.end() ? nullptr : &it->second, end));
  };
  std::optional<Error> error;
  for (uint32_t id : writes) {
    error = failure("write", id);
    if (error) break;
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
