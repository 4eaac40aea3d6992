// The delay_relay program started for a test: loopback connections to its port reach the target
// port with every chunk held back for a fixed time in each direction, as over a long link.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

namespace testing_support {

class DelayRelay {
 public:
  // Starts `binary` in front of 127.0.0.1:`target_port`; nullptr and `error` on failure.
  static std::unique_ptr<DelayRelay> Start(const std::string& binary, int target_port, int delay_ms,
                                           std::string* error);
  ~DelayRelay();  // stops it by its pid
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  int port() const { return port_; }
  // Stops every byte in both directions until Resume, as a link that has gone dead does.
  void Pause();
  void Resume();

 private:
  DelayRelay() = default;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace testing_support
