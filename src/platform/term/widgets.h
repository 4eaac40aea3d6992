// The interactive widgets: a paged selection list, a text prompt with a validator,
// and a yes/no confirmation. They draw through a Terminal so tests can replay keys.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/term/terminal.h"

namespace term {

struct Choice {
  std::string item;
  size_t index = 0;
};

// Returns the chosen item, or the error "^C" / "^D" (or a terminal failure).
platform::Result<Choice> Select(Terminal& t, std::string_view label, const std::vector<std::string>& items,
                                size_t rows_per_page);

using Validator = std::function<platform::Status(std::string_view)>;
// Returns the accepted text exactly as typed, or "^C" / "^D".
platform::Result<std::string> PromptText(Terminal& t, std::string_view label, const Validator& validate);

struct Confirmation {
  std::string answer;
  // Absent only when the answer was yes; empty message for a plain no; "^C" / "^D" on abort.
  std::optional<platform::Error> error;
};
Confirmation Confirm(Terminal& t, std::string_view label);

}  // namespace term
