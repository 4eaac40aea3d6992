#include "platform/term/widgets.h"

namespace term {
// Placeholder bodies; replaced by the widgets.
platform::Result<Choice> Select(Terminal&, std::string_view, const std::vector<std::string>&, size_t) {
  return platform::Fail(platform::Error("^D"));
}
platform::Result<std::string> PromptText(Terminal&, std::string_view, const Validator&) {
  return platform::Fail(platform::Error("^D"));
}
Confirmation Confirm(Terminal&, std::string_view) { return {"", platform::Error("^D")}; }
}  // namespace term
