// The error value every fallible operation returns: one message and, for a
// wrapped error, the cause it was made from.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace platform {

class Error {
 public:
  Error() = default;
  // An error with its own words; `sys_errno` keeps the errno of an OS failure.
  explicit Error(std::string message, int sys_errno = 0);
  // A wrapped error: `message` already holds the cause's words, the cause is kept.
  Error(std::string message, const Error& cause);

  const std::string& message() const { return message_; }
  // The kept cause, or nullptr.
  const Error* cause() const { return cause_.get(); }
  // errno of the OS failure at the bottom of the chain, 0 when there is none.
  int sysErrno() const;
  // True when an OS failure in the chain is "does not exist" (ENOENT).
  bool isNotExist() const;

 private:
  std::string message_;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// Errorf formats a message of its own words (the %v form).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// Wrapf formats a message whose last placeholder receives the cause's message,
// and keeps the cause (the %w form).
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args..., const std::string&> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)..., cause.message()), cause);
}

// An OS failure in the platform's words: "<op> <path>: <reason>", errno kept.
Error SysError(std::string_view op, std::string_view path, int err);
// The OS reason alone, in lower case ("no such file or directory").
std::string SysReason(int err);

}  // namespace platform

template <>
struct fmt::formatter<platform::Error> : fmt::formatter<std::string> {
  auto format(const platform::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.message(), ctx);
  }
};
