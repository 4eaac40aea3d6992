#include "platform/term/terminal.h"

namespace term {
// Placeholder; replaced by the real console.
namespace {
class Stub : public Terminal {
 public:
  platform::Status EnterRaw() override { return {}; }
  void LeaveRaw() override {}
  int ReadByte() override { return -1; }
  void Write(std::string_view) override {}
};
}  // namespace
Terminal& Console() {
  static Stub s;
  return s;
}
}  // namespace term
