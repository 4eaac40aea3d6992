/*
 * Builds the `domain` command group, whose own record has no handler, with four subcommands bound
 * to handlers declared in cmd.h. `add`, `remove` and `search` set exact_args to 1, and their
 * handlers read that single word as args.at(0); `list` sets no argument count.
 */
#include "cmd/cmd.h"

namespace cmd {

std::unique_ptr<cli::Command> newDomainCommand() {
  auto c = std::make_unique<cli::Command>(cli::CommandInfo{
      .use = "domain",
      .short_desc = "Manage domain common names",
      .long_desc = "List, add, remove, or search domain common names.",
  });
  c->Add(std::make_unique<cli::Command>(cli::CommandInfo{
      .use = "list", .short_desc = "List all saved common names", .handler = runDomainList}));
  c->Add(std::make_unique<cli::Command>(cli::CommandInfo{
      .use = "add <domain>", .short_desc = "Add a new common name", .exact_args = 1, .handler = runDomainAdd}));
  c->Add(std::make_unique<cli::Command>(cli::CommandInfo{
      .use = "remove <domain>", .short_desc = "Remove a common name", .exact_args = 1, .handler = runDomainRemove}));
  // The one argument is a keyword matched inside names, not a whole name as for `add` and
  // `remove`.
  c->Add(std::make_unique<cli::Command>(cli::CommandInfo{
      .use = "search <keyword>", .short_desc = "Search for common names", .exact_args = 1, .handler = runDomainSearch}));
  return c;
}

}  // namespace cmd
