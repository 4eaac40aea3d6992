/*
 * Builds error values: plain ones with an optional errno, wrapped ones holding a shared copy of
 * their cause, and OS failures formatted as "<op> <path>: <reason>", with the reason's first
 * letter lowered.
 */
#include "platform/error.h"

#include <cerrno>
#include <cstring>

namespace platform {

Error::Error(std::string message, int sys_errno) : message_(std::move(message)), errno_(sys_errno) {}

Error::Error(std::string message, const Error& cause)
    : message_(std::move(message)), cause_(std::make_shared<const Error>(cause)) {}

int Error::sysErrno() const {
  // Walks down the cause chain and returns the first nonzero errno, so a wrapper without its own
  // errno reports its cause's.
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->errno_ != 0) return e->errno_;
  }
  return 0;
}

bool Error::isNotExist() const { return sysErrno() == ENOENT; }

std::string SysReason(int err) {
  std::string reason = std::strerror(err);
  // glibc capitalises its texts; the rest of our messages are lower case.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    // A text whose first two letters are both capitals, such as a leading acronym, is left as it
    // is.
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

Error SysError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, SysReason(err)), err);
}

}  // namespace platform
