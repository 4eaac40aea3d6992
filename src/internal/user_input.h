// Line-based questions at the console.
#pragma once

#include <string>
#include <string_view>

namespace platform {
class Input;
}

namespace internal {

// Prints `prompt`, reads one line and returns it trimmed, or `def` when that is empty
// (an ended input included).
std::string UserCommandInput(std::string_view prompt, std::string_view def);
std::string UserCommandInput(platform::Input& in, std::string_view prompt, std::string_view def);

// The one-word read: the first word of the next line (possibly empty); the rest of the line is consumed.
std::string ReadWord();
std::string ReadWord(platform::Input& in);

}  // namespace internal
