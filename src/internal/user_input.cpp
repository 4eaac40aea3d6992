/*
 * Reads answers from a line-based input. UserCommandInput prints a prompt and falls back to the
 * default on a blank or ended line. ReadWord takes the first blank-separated word of a line. Each
 * stdin overload forwards to the one taking an Input.
 */
#include "internal/user_input.h"

#include <cstdio>

#include <fmt/format.h>

#include "platform/input.h"
#include "platform/text.h"

namespace internal {

std::string UserCommandInput(std::string_view prompt, std::string_view def) {
  return UserCommandInput(platform::Input::Stdin(), prompt, def);
}

std::string UserCommandInput(platform::Input& in, std::string_view prompt, std::string_view def) {
  fmt::print("{}", prompt);
  // The prompt has no newline, so it is flushed to show before the read blocks.
  std::fflush(stdout);
  std::string line = in.ReadLine().value_or("");
  std::string_view answer = platform::TrimSpace(line);
  if (answer.empty()) return std::string(def);
  return std::string(answer);
}

std::string ReadWord() { return ReadWord(platform::Input::Stdin()); }

std::string ReadWord(platform::Input& in) {
  std::string line = in.ReadLine().value_or("");
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos) return "";
  // The word ends at a space, tab, carriage return or newline; the rest of the line is dropped.
  size_t end = line.find_first_of(" \t\r\n", start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace internal
