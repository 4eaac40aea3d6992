// The console as the widgets see it. The real one reads from the shared standard-input
// buffer and writes to standard output; tests substitute a fake that replays keys.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/error.h"

namespace term {

struct Size {
  std::size_t columns = 0;
  std::size_t rows = 0;  // 0 when the terminal does not say
};

// What ended a wait for input.
enum class Wake { kInput, kResize };

class Terminal {
 public:
  virtual ~Terminal() = default;
  // Raw mode (where input is a terminal) and hidden text cursor.
  virtual platform::Status EnterRaw() = 0;
  // Undoes EnterRaw: restores the saved mode and shows the cursor.
  virtual void LeaveRaw() = 0;
  // The next input byte, -1 at the end of the input.
  virtual int ReadByte() = 0;
  // True when ReadByte would not wait for the user: a byte (or the end) is already at hand or
  // arrives within a moment, as the rest of a key sequence does. A replayed input has
  // everything at hand.
  virtual bool ByteReady() { return true; }
  // The next byte when it has already arrived, without taking it; -1 otherwise. Never waits.
  virtual int PeekBuffered() { return -1; }
  // Writes and flushes; the widgets hand over one whole frame at a time.
  virtual void Write(std::string_view s) = 0;
  // The window size while raw, nullopt when unknown (input or output is not a terminal).
  virtual std::optional<Size> WindowSize() { return std::nullopt; }
  // Waits until ReadByte would not block or, while raw, until the window size changes.
  virtual Wake WaitForInput() { return Wake::kInput; }
  // Whether what is written reaches a terminal, which draws and redraws frames; a file or a
  // pipe gets plain text and no cursor or colour sequences.
  virtual bool OutputIsTerminal() { return true; }
};

// The process's console.
Terminal& Console();

// Owns raw mode for one widget: entered on construction, left on every way out.
class RawGuard {
 public:
  explicit RawGuard(Terminal& t) : t_(t) { status_ = t_.EnterRaw(); }
  RawGuard(const RawGuard&) = delete;
  RawGuard& operator=(const RawGuard&) = delete;
  ~RawGuard() {
    if (status_) t_.LeaveRaw();
  }
  const platform::Status& status() const { return status_; }

 private:
  Terminal& t_;
  platform::Status status_;
};

}  // namespace term
