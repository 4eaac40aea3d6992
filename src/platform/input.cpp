/*
 * Reads a descriptor through one fixed buffer that fill refills only once it is empty, flushing
 * stdout first; end of input or a read error marks the end for good. ReadByte and ReadLine take
 * from the same buffer, so neither loses bytes the other has buffered.
 */
#include "platform/input.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform {

Input& Input::Stdin() {
  static Input in(0);
  return in;
}

bool Input::fill() {
  if (pos_ < len_) return true;
  if (eof_) return false;
  // Whatever was printed so far is the question this read answers.
  std::fflush(stdout);
  while (true) {
    ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    return true;
  }
}

int Input::ReadByte() {
  if (!fill()) return -1;
  return static_cast<unsigned char>(buf_[pos_++]);
}

std::optional<std::string> Input::ReadLine() {
  std::string line;
  bool any = false;
  while (fill()) {
    any = true;
    const char* start = buf_ + pos_;
    const void* nl = std::memchr(start, '\n', len_ - pos_);
    if (nl != nullptr) {
      size_t n = static_cast<size_t>(static_cast<const char*>(nl) - start) + 1;
      line.append(start, n);
      pos_ += n;
      return line;
    }
    // With no line feed buffered, the piece is kept and the loop refills, so a line longer than
    // the buffer is joined across reads.
    line.append(start, len_ - pos_);
    pos_ = len_;
  }
  if (!any) return std::nullopt;
  return line;
}

}  // namespace platform
