// The SSHClient handle: how one is made, closed and told about signals. The connection behind it
// lives in the files ssh_connection.h lists.
#include <libssh/libssh.h>
#include <unistd.h>

#include "internal/helper/ssh.h"
#include "internal/helper/ssh_connection.h"
#include "platform/interrupt.h"
#include "platform/os.h"

namespace internal {

namespace {

// A private-key file larger than this is refused rather than read.
constexpr size_t kMaxPrivateKeyBytes = size_t{1} << 20;

}  // namespace

using platform::Error;
using ssh_detail::Clock;
using ssh_detail::openSession;

void SSHSessionClose::operator()(ssh_session_struct* session) const {
  // libssh leaves a socket handed over with SSH_OPTIONS_FD open; it is ours to close.
  socket_t fd = ssh_get_fd(session);
  ssh_disconnect(session);
  ssh_free(session);
  if (fd != SSH_INVALID_SOCKET) ::close(fd);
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

}  // namespace internal
