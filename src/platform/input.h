// One buffered reader over standard input, shared by the line reads and the
// terminal widgets, so that input typed ahead of a prompt is never lost between two reads.
#pragma once

#include <optional>
#include <string>

namespace platform {

class Input {
 public:
  explicit Input(int fd) : fd_(fd) {}
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // The reader over file descriptor 0.
  static Input& Stdin();

  int fd() const { return fd_; }
  // The next line, its line feed included; a last line without one is returned as it is.
  // nullopt when the input has ended (or failed) before any byte.
  std::optional<std::string> ReadLine();
  // The next byte, or -1 at the end of the input (a read error counts as the end).
  int ReadByte();
  // True when a byte is already buffered (no read needed to get it).
  bool HasBuffered() const { return pos_ < len_; }
  // The next byte when it is already buffered, without taking it; -1 otherwise.
  int PeekBuffered() const { return pos_ < len_ ? static_cast<unsigned char>(buf_[pos_]) : -1; }

 private:
  bool fill();

  int fd_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
  bool eof_ = false;
};

}  // namespace platform
