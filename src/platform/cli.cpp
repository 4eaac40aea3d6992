#include "platform/cli.h"

namespace cli {
// Placeholder bodies; replaced by the parser.
Command::Command(CommandSpec spec) : spec_(std::move(spec)) {}
Command& Command::Add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}
void Command::StringFlag(std::string*, std::string, char, std::string, std::string) {}
void Command::IntFlag(std::int64_t*, std::string, char, std::int64_t, std::string) {}
void Command::BoolFlag(bool*, std::string, char, bool, std::string) {}
std::string Command::Name() const { return spec_.use; }
std::string Command::CommandPath() const { return Name(); }
std::string Command::HelpText() const { return ""; }
std::string Command::UsageText() const { return ""; }
void PrintHelp(const Command&) {}
platform::Status Execute(Command&, const std::vector<std::string>&) { return {}; }
}  // namespace cli
