// A small command-line parser: a tree of commands with aliases, long and one-letter
// flags, argument-count rules, and generated help, usage and version output.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

namespace cli {

class Command;
using Handler = void (*)(const Command& cmd, const std::vector<std::string>& args);

enum class FlagKind { text, integer, boolean };

struct Flag {
  std::string name;
  char shorthand = 0;  // 0: none
  FlagKind kind = FlagKind::text;
  std::string usage;
  std::string def_value;  // the default as text ("2048", "false", "/root/.ssh/config")
  void* target = nullptr; // std::string*, std::int64_t* or bool*
};

struct CommandSpec {
  std::string use;  // "add <domain>": the name, then an argument placeholder
  std::vector<std::string> aliases;
  std::string short_desc;
  std::string long_desc;
  std::optional<int> exact_args;  // exactly N positional arguments
  std::string version;            // root only
  Handler handler = nullptr;
};

class Command {
 public:
  explicit Command(CommandSpec spec);

  Command& Add(std::unique_ptr<Command> child);
  void StringFlag(std::string* target, std::string name, char shorthand, std::string def, std::string usage);
  void IntFlag(std::int64_t* target, std::string name, char shorthand, std::int64_t def, std::string usage);
  void BoolFlag(bool* target, std::string name, char shorthand, bool def, std::string usage);

  std::string Name() const;
  std::string CommandPath() const;
  const CommandSpec& spec() const { return spec_; }
  const Command* parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  const std::vector<Flag>& flags() const { return flags_; }

  // The full help text (description, blank line, usage text).
  std::string HelpText() const;
  // The usage text (Usage, Aliases, Available Commands, Flags, the closing hint).
  std::string UsageText() const;

 private:
  friend class Parser;
  CommandSpec spec_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<Flag> flags_;
};

// Prints the command's help on standard output.
void PrintHelp(const Command& cmd);

// Resolves `args` (without the program path) against the tree under `root`, parses the
// flags into their variables and runs the handler. Returns the parser's own failure (already
// reported on standard error), or nothing.
platform::Status Execute(Command& root, const std::vector<std::string>& args);

}  // namespace cli
