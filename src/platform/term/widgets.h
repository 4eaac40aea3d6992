// The interactive widgets: a paged selection list, a text prompt with a validator,
// and a yes/no confirmation. They draw through a Terminal so tests can replay keys.
#pragma once

#include <functional>
#include <initializer_list>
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

// Returns the chosen item, or the error "^C" / "^D" (or a terminal failure, or an error
// when there is nothing to choose from). A `rows_per_page` of 0 means the default of 5.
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

// The exit status of a run that a widget's error ended: 130 for Ctrl-C, 1 otherwise.
int ExitStatusOf(const platform::Error& e);

// Drawing, kept free of input and output so that a frame can be compared as text.
// Every line of a frame is written followed by "\n"; a redraw first moves the cursor up
// over the previous frame and erases to the end of the screen, moving up by the screen rows
// that frame takes. With a known window size a frame leaves two rows of the window free, so
// that no redraw loses its top; with an unknown one nothing is left out.

inline constexpr int kBold = 1;
inline constexpr int kFaint = 2;
inline constexpr int kRed = 31;
inline constexpr int kGreen = 32;
inline constexpr int kBlue = 34;

// `text` wrapped in the SGR sequence of `codes` and a reset (no second reset when `text`
// already ends with one, so styles nest).
std::string Styled(std::string_view text, std::initializer_list<int> codes);

// The lines of a selection list whose cursor is on item `cursor` and whose window starts at `start`.
std::vector<std::string> SelectFrame(std::string_view label, const std::vector<std::string>& items,
                                     size_t rows_per_page, size_t cursor, size_t start,
                                     std::optional<Size> size = std::nullopt);
// The lines of a text prompt: the prompt line, and the validator's complaint when `error` is given.
std::vector<std::string> TextPromptFrame(std::string_view label, std::u32string_view text, size_t cursor,
                                         bool valid, std::optional<std::string_view> error,
                                         std::optional<Size> size = std::nullopt);
// The question line of a confirmation prompt.
std::string ConfirmFrame(std::string_view label, std::u32string_view answer, size_t cursor,
                         std::optional<Size> size = std::nullopt);

}  // namespace term
