#include "cmd/cmd.h"

namespace cmd {

std::unique_ptr<cli::Command> newConfigCommand() {
  auto c = std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "config",
      .short_desc = "Manage configuration settings",
      .long_desc = "View, edit, or reset the keyferry configuration.",
  });
  c->Add(std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "show", .short_desc = "Show current configuration", .handler = runConfigShow}));
  c->Add(std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "edit", .short_desc = "Edit configuration interactively", .handler = runConfigEdit}));
  c->Add(std::make_unique<cli::Command>(cli::CommandSpec{
      .use = "reset", .short_desc = "Reset configuration to defaults", .handler = runConfigReset}));
  return c;
}

void runConfigShow(const cli::Command&, const Args&) {}
void runConfigEdit(const cli::Command&, const Args&) {}
void runConfigReset(const cli::Command&, const Args&) {}

}  // namespace cmd
