// A small command-line parser: a tree of commands with aliases, long and one-letter
// flags, argument-count rules, and generated help, usage and version output.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.h"

namespace cli {

class Command;
// A command's handler: it prints its own outcome and gives the process's exit status.
using Handler = int (*)(const Command& cmd, const std::vector<std::string>& args);

// The variable a flag's value goes to; its type is the kind of flag: text, integer, switch, or
// texts (a flag that may be given again, each value added in order).
using FlagTarget = std::variant<std::string*, std::int64_t*, bool*, std::vector<std::string>*>;

struct Flag {
  std::string name;
  char shorthand = 0;  // 0: none
  std::string usage;
  std::string def_value;  // the default as text ("2048", "false", "/root/.ssh/config")
  FlagTarget target;
  // Set by the parser when the command line gave the flag: a value equal to the default may
  // still mean "this, not what you would choose".
  mutable bool given = false;
};

struct CommandInfo {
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
  explicit Command(CommandInfo info);

  Command& Add(std::unique_ptr<Command> child);
  // Registering a flag sets its variable to the default; parsing overwrites it.
  void StringFlag(std::string* target, std::string name, char shorthand, std::string def, std::string usage);
  void IntFlag(std::int64_t* target, std::string name, char shorthand, std::int64_t def, std::string usage);
  void BoolFlag(bool* target, std::string name, char shorthand, bool def, std::string usage);
  // Starts empty; each occurrence on the command line adds its value.
  void StringArrayFlag(std::vector<std::string>* target, std::string name, char shorthand, std::string usage);

  std::string Name() const;
  std::string CommandPath() const;
  const CommandInfo& info() const { return info_; }
  const Command* parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  const std::vector<Flag>& flags() const { return flags_; }

  // The flag with this long name, or nullptr.
  const Flag* FindFlag(std::string_view name) const;
  // Whether the command line gave the flag with this long name.
  bool Given(std::string_view name) const;
  // The flag with this one-letter name, or nullptr.
  const Flag* FindShorthand(char shorthand) const;
  // The help command the parser added to this (root) command, or nullptr.
  const Command* HelpCommand() const { return help_command_; }

  // The full help text (description, blank line, usage text).
  std::string HelpText() const;
  // The usage text (Usage, Aliases, Available Commands, Flags, the closing hint).
  std::string UsageText() const;

 private:
  friend class Parser;
  CommandInfo info_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<Flag> flags_;
  // Values of the switches the parser adds itself.
  bool help_ = false;
  bool version_ = false;
  Command* help_command_ = nullptr;
};

// Prints the command's help on standard output.
void PrintHelp(const Command& cmd);

// Adds what the parser provides on its own: the help command under the root (when it has
// subcommands), a help switch on every command and the version switch on the root.
// Calling it again adds nothing.
void AddHelpEntries(Command& root);

// The command that the leading command words of `args` name, and the words left for its
// flags and positional arguments.
struct Resolved {
  const Command* cmd = nullptr;
  std::vector<std::string> rest;
};
// Fails with "unknown command ..." (suggestions included) when a word at the root names no
// command and the root takes no argument rule.
platform::Result<Resolved> Resolve(const Command& root, std::vector<std::string> args);

// Where the parser's own texts go: nullptr means standard output / standard error.
// Handlers always print on standard output.
struct Output {
  std::string* out = nullptr;
  std::string* err = nullptr;
};

// The exit statuses every command shares: done (nothing to do counts as done), failed (also a
// refusal, a failed check, a question answered no), a mistake on the command line, and Ctrl-C.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitInterrupted = 130;

// Resolves `args` (without the program path) against the tree under `root`, parses the
// flags into their variables and runs the handler. Gives the handler's exit status (help,
// version and a help topic give their own), or the parser's own failure (already reported on
// standard error).
platform::Result<int> Execute(Command& root, const std::vector<std::string>& args, Output output = {});

}  // namespace cli
