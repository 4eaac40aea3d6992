// Argument vectors (words separated by NUL bytes) through the command-line parser, on a
// tree shaped like the real one but with handlers that do nothing.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/cli.h"

namespace {

// One string shared by every string flag in the tree (cn, output, server). The fuzzer checks
// parsing, not which value lands where.
std::string text_value;
std::int64_t int_value = 0;
bool bool_value = false;
std::vector<std::string> list_value;
// Grows across inputs and is never reset.
size_t handled_args = 0;

// Counts the positional arguments it is given and returns 0, so every command that reaches it
// exits with status 0.
int handler(const cli::Command&, const std::vector<std::string>& args) {
  handled_args += args.size();
  return 0;
}

// Mirrors the real tree's shapes: a versioned root, `new` with an alias, a group with no handler
// of its own, a subcommand needing exactly one argument, and `deploy` with a repeatable flag.
std::unique_ptr<cli::Command> tree() {
  auto root = std::make_unique<cli::Command>(cli::CommandInfo{
      .use = "keyferry", .short_desc = "root", .long_desc = "Root.\n", .version = "0.0.1"});
  auto& gen = root->Add(std::make_unique<cli::Command>(
      cli::CommandInfo{.use = "new", .aliases = {"generate"}, .short_desc = "gen", .handler = handler}));
  gen.StringFlag(&text_value, "cn", 'c', "", "text");
  gen.StringFlag(&text_value, "output", 'd', "", "text");
  gen.IntFlag(&int_value, "key-size", 0, 2048, "int");
  gen.BoolFlag(&bool_value, "no-interactive", 0, false, "switch");
  auto& group = root->Add(std::make_unique<cli::Command>(cli::CommandInfo{.use = "domain", .short_desc = "group"}));
  group.Add(std::make_unique<cli::Command>(
      cli::CommandInfo{.use = "add <domain>", .short_desc = "add", .exact_args = 1, .handler = handler}));
  group.Add(std::make_unique<cli::Command>(cli::CommandInfo{.use = "list", .short_desc = "list", .handler = handler}));
  auto& deploy = root->Add(
      std::make_unique<cli::Command>(cli::CommandInfo{.use = "deploy", .short_desc = "deploy", .handler = handler}));
  deploy.StringFlag(&text_value, "server", 's', "httpd", "text");
  deploy.StringArrayFlag(&list_value, "host", 'H', "text, repeatable");
  deploy.IntFlag(&int_value, "jobs", 'j', 4, "int");
  deploy.BoolFlag(&bool_value, "skip-reload", 0, false, "switch");
  return root;
}

}  // namespace

// Splits the input at each NUL byte. The bytes "new\0--cn\0x" give ["new", "--cn", "x"].
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string word;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(word);
      word.clear();
    } else {
      word.push_back(static_cast<char>(data[i]));
    }
  }
  // The last word is kept even when empty, so "a\0" gives ["a", ""]. An empty input gives no words
  // at all.
  if (size > 0) args.push_back(word);
  // Inputs of more than 64 words are skipped.
  if (args.size() > 64) return 0;
  list_value.clear();  // a repeatable flag adds to what the last input left
  // A fresh tree for each input, so no Command object is reused from the last run.
  auto root = tree();
  // Output is captured into strings. The exit status is ignored: any status is acceptable, and
  // only a crash counts.
  std::string out, err;
  (void)cli::Execute(*root, args, cli::Output{&out, &err});
  return 0;
}
