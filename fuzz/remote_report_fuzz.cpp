// The reading of what the remote script reports, on arbitrary server output: every operation's
// reader either fails or gives results within the bounds the caller relies on.
#include <cstdlib>
#include <string_view>

#include "internal/helper/remote_script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view out(reinterpret_cast<const char*>(data), size);
  using namespace internal::remote;
  constexpr size_t kTargets = 3;
  for (std::string_view op : {"inspect", "stage", "switch", "reload", "discard"}) {
    auto report = ParseReport(out, op);
    if (!report) continue;
    if (auto r = ReadInspect(*report, kTargets); r && r->targets.size() != kTargets) std::abort();
    if (auto r = ReadStage(*report, kTargets); r && r->target >= kTargets) std::abort();
    if (auto r = ReadSwitch(*report, kTargets)) {
      if ((r->failed && *r->failed >= kTargets) || (r->not_ready && *r->not_ready >= kTargets)) std::abort();
    }
    if (auto r = ReadReload(*report); r && (r->status < 0 || r->status > 255)) std::abort();
    (void)ReadDiscard(*report);
  }
  return 0;
}
