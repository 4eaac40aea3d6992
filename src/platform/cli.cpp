/*
 * Implements a small command-line parser over a tree of Command objects. Execute first adds the
 * help command and the help and version switches. Resolve then walks the words down the tree by
 * command name or alias. parseFlags writes flag values straight into the variables each flag
 * points at and collects positional words. Finally help, version, a group's help or the command's
 * handler runs. Output goes through a Printer to caller-supplied strings or to the console, and
 * errors are printed and then returned as a failed Result.
 */
#include "platform/cli.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/text.h"

namespace cli {

namespace {

using platform::Errorf;
using platform::Fail;

// Smallest width of the name column in a command list, so short names still line up.
constexpr size_t kMinNameWidth = 11;
// A command within two single-character edits of a mistyped word is offered as a suggestion.
constexpr int kMaxSuggestionDistance = 2;

std::string trimRightSpace(std::string_view s) {
  std::string_view kept = platform::TrimSpace(s);
  if (kept.empty()) return "";
  // Keeps leading space and cuts only trailing space, by measuring where the trimmed view ends
  // inside s.
  return std::string(s.substr(0, static_cast<size_t>(kept.data() - s.data()) + kept.size()));
}

// Visible commands are listed in help and suggested; the help command is listed separately.
bool isVisible(const Command& c) {
  const Command* parent = c.parent();
  if (parent != nullptr && parent->HelpCommand() == &c) return false;
  // A command with a handler is visible. A group is visible only if some child is, so a group with
  // nothing visible beneath it drops out of help and suggestions.
  if (c.info().handler != nullptr) return true;
  return std::ranges::any_of(c.children(), [](const auto& child) { return isVisible(*child); });
}

bool hasVisibleChildren(const Command& c) {
  return std::ranges::any_of(c.children(), [](const auto& child) { return isVisible(*child); });
}

const Command* findChild(const Command& c, std::string_view word) {
  for (const auto& child : c.children()) {
    // Names and aliases are compared exactly, case included, and the first matching child wins.
    if (child->Name() == word) return child.get();
    if (std::ranges::find(child->info().aliases, word) != child->info().aliases.end()) return child.get();
  }
  return nullptr;
}

// Lets std::visit take one lambda per flag target type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 16 (fuzz preset, clang-tidy) does not deduce aggregate template arguments by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Only bool flags are switches that need no value word.
bool isSwitch(const Flag& f) { return std::holds_alternative<bool*>(f.target); }

bool takesValue(const Flag* f) { return f != nullptr && !isSwitch(*f); }

enum class Seek { kCommand, kStray };

// Index of the first command word of `words` for command `c`: flags are passed over,
// together with the value word of a known value flag written without "=". Seeking a stray
// word, "-" alone counts as one too, and so does the first word after "--": both are
// positional words, never flags.
std::optional<size_t> firstWord(const Command& c, const std::vector<std::string>& words, Seek seek) {
  const bool stray = seek == Seek::kStray;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // After "--" no command word is sought. A stray word is the next one, even if it starts with a
    // dash.
    if (w == "--") {
      if (stray && i + 1 < words.size()) return i + 1;
      return std::nullopt;
    }
    if (w.empty()) continue;
    if (w[0] != '-' || (stray && w == "-")) return i;
    // A word with "=" carries its own value, so no following word is consumed.
    if (w.find('=') != std::string::npos) continue;
    bool longValue = w.starts_with("--") && takesValue(c.FindFlag(std::string_view(w).substr(2)));
    bool shortValue = w.size() == 2 && w[1] != '-' && takesValue(c.FindShorthand(w[1]));
    // Example: with a string flag --config, the words {"--config", "x", "deploy"} give index 2.
    if (longValue || shortValue) ++i;
  }
  return std::nullopt;
}

// Edit distance kept in one row, where diagonal holds the previous row's value to the left before
// it is overwritten. Example: "stauts" to "status" costs 2.
size_t levenshtein(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + cost});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::string suggestionText(const Command& root, std::string_view word) {
  std::string lowerWord = platform::ToLower(word);
  std::string text;
  for (const auto& child : root.children()) {
    if (!isVisible(*child)) continue;
    std::string lowerName = platform::ToLower(child->Name());
    // Case is ignored, and a word that begins a name also matches whatever its distance, so "dep"
    // suggests a command named "deploy".
    if (levenshtein(lowerWord, lowerName) <= kMaxSuggestionDistance || lowerName.starts_with(lowerWord)) {
      text += fmt::format("\t{}\n", child->Name());
    }
  }
  if (text.empty()) return "";
  return "\n\nDid you mean this?\n" + text;
}

std::string flagUsages(const std::vector<Flag>& flags) {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags) sorted.push_back(&f);
  // Flags are listed by long name, and the left column is padded to the widest entry plus three
  // spaces.
  std::ranges::sort(sorted, [](const Flag* a, const Flag* b) { return a->name < b->name; });

  std::vector<std::string> lefts;
  size_t width = 0;
  for (const Flag* f : sorted) {
    // Without a shorthand, the long name is indented by the width of "-x, " so all long names line
    // up.
    std::string left = f->shorthand != 0 ? fmt::format("  -{}, --{}", f->shorthand, f->name)
                                         : fmt::format("      --{}", f->name);
    left += std::visit(
        Overloaded{[](std::string*) { return " string"; }, [](std::int64_t*) { return " int"; },
                   [](bool*) { return ""; }, [](std::vector<std::string>*) { return " stringArray"; }},
        f->target);
    width = std::max(width, left.size());
    lefts.push_back(std::move(left));
  }

  std::string out;
  for (size_t i = 0; i < sorted.size(); ++i) {
    const Flag& f = *sorted[i];
    out += lefts[i] + std::string(width - lefts[i].size() + 3, ' ') + f.usage;
    out += std::visit(
        Overloaded{
            [&](std::string*) {
              // A default equal to the type's zero value is left out; string defaults are shown
              // quoted.
              return f.def_value.empty() ? "" : fmt::format(" (default {})", platform::Quote(f.def_value));
            },
            [&](std::int64_t*) {
              return f.def_value == "0" ? "" : fmt::format(" (default {})", f.def_value);
            },
            [&](bool*) { return f.def_value == "false" ? "" : fmt::format(" (default {})", f.def_value); },
            [&](std::vector<std::string>*) { return std::string(); },
        },
        f.target);
    out += "\n";
  }
  return out;
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Any other character gets a value above every base, so the caller's d >= base check rejects it.
  return 99;
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// "_" may only separate digits, or follow a base prefix; a leading 0 counts as a digit.
bool underscoresOK(std::string_view s) {
  // saw records the last kind seen: ^ start, 0 digit, _ underscore, ! other. Examples: "1_000" and
  // "0x_ff" pass; "_1", "1__0" and "1_" fail.
  char saw = '^';
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lowerAscii(s[1]) == 'b' || lowerAscii(s[1]) == 'o' || lowerAscii(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lowerAscii(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = lowerAscii(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

platform::Result<std::int64_t> parseInt(std::string_view text) {
  auto syntax = [&] { return Fail(Errorf("parsing {}: invalid syntax", platform::Quote(text))); };
  auto range = [&] { return Fail(Errorf("parsing {}: value out of range", platform::Quote(text))); };

  std::string_view s = text;
  if (s.empty()) return syntax();
  bool negative = s[0] == '-';
  if (s[0] == '+' || s[0] == '-') s.remove_prefix(1);
  if (s.empty()) return syntax();
  const std::string_view unsignedPart = s;

  int base = 10;
  if (s[0] == '0') {
    // A prefix letter counts only with at least one digit after it, so "0x" alone is read as octal
    // and then fails on x.
    char prefix = s.size() >= 3 ? lowerAscii(s[1]) : '\0';
    if (prefix == 'b' || prefix == 'o' || prefix == 'x') {
      base = prefix == 'b' ? 2 : prefix == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      // A bare leading zero means octal: "017" is 15, and "0" alone leaves no digits and gives 0.
      base = 8;
      s.remove_prefix(1);
    }
  }

  std::uint64_t n = 0;
  bool underscores = false;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : s) {
    // Underscores are skipped while accumulating, and where they stand is checked once after the
    // loop.
    if (c == '_') {
      underscores = true;
      continue;
    }
    int d = digitValue(c);
    if (d >= base) return syntax();
    // Refuses the step that would pass the uint64 maximum, keeping n * base + d within kMax.
    if (n > (kMax - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return range();
    n = n * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  if (underscores && !underscoresOK(unsignedPart)) return syntax();

  // 2^63 is accepted only when negative, giving the int64 minimum; +2^63 is out of range.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  if (negative) {
    if (n > kLimit) return range();
    return n == kLimit ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(n);
  }
  if (n >= kLimit) return range();
  return static_cast<std::int64_t>(n);
}

platform::Result<bool> parseBool(std::string_view text) {
  // Only these exact spellings are accepted, so "yes" or "TRue" fail.
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return Fail(Errorf("parsing {}: invalid syntax", platform::Quote(text)));
}

// Stores the parsed value in the flag's variable, or gives the parse error.
template <class T>
platform::Status store(T* target, platform::Result<T> parsed) {
  if (!parsed) return Fail(parsed.error());
  *target = std::move(*parsed);
  return {};
}

platform::Status setFlag(const Flag& f, std::string_view value) {
  platform::Status set =
      std::visit(Overloaded{
                     [&](std::string* t) { return store(t, platform::Result<std::string>(value)); },
                     [&](std::int64_t* t) { return store(t, parseInt(value)); },
                     [&](bool* t) { return store(t, parseBool(value)); },
                     [&](std::vector<std::string>* t) {
                       // A string array appends each occurrence, so repeating the flag collects
                       // every value; this branch cannot fail.
                       t->emplace_back(value);
                       return platform::Status{};
                     },
                 },
                 f.target);
  if (set) {
    // given records that this command line set the flag, rather than leaving its default; it is
    // set only after a successful parse.
    f.given = true;
    return {};
  }
  std::string shown = f.shorthand != 0 ? fmt::format("-{}, --{}", f.shorthand, f.name) : "--" + f.name;
  return Fail(Errorf("invalid argument {} for {} flag: {}", platform::Quote(value), platform::Quote(shown),
                     set.error().message()));
}

// Parses the command's own flags out of `words`; the rest are its positional arguments.
platform::Result<std::vector<std::string>> parseFlags(const Command& c,
                                                      const std::vector<std::string>& words) {
  std::vector<std::string> positional;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // A lone "-" and any word not starting with a dash are positional.
    if (w.size() < 2 || w[0] != '-') {
      positional.push_back(w);
      continue;
    }
    if (w == "--") {
      // Everything after "--" is positional, even words that look like flags.
      positional.insert(positional.end(), words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      break;
    }

    if (w[1] == '-') {
      std::string_view name = std::string_view(w).substr(2);
      // Rejects words such as "---x" and "--=x".
      if (name[0] == '-' || name[0] == '=') return Fail(Errorf("bad flag syntax: {}", w));
      size_t eq = name.find('=');
      // Only this command's own flags are known; a flag declared on a parent counts as unknown
      // here.
      const Flag* f = c.FindFlag(name.substr(0, eq));
      if (f == nullptr) return Fail(Errorf("unknown flag: --{}", name.substr(0, eq)));
      std::string value;
      if (eq != std::string_view::npos) {
        value = name.substr(eq + 1);
      } else if (isSwitch(*f)) {
        value = "true";
      } else if (i + 1 < words.size()) {
        value = words[++i];
      } else {
        return Fail(Errorf("flag needs an argument: {}", w));
      }
      if (auto set = setFlag(*f, value); !set) return Fail(set.error());
      continue;
    }

    // Several one-letter flags may share one dash; a value flag ends the group.
    std::string_view letters = std::string_view(w).substr(1);
    while (!letters.empty()) {
      char letter = letters[0];
      const Flag* f = c.FindShorthand(letter);
      if (f == nullptr) {
        return Fail(Errorf("unknown shorthand flag: {} in -{}",
                           platform::QuoteByte(static_cast<unsigned char>(letter)), letters));
      }
      std::string_view rest = letters.substr(1);
      std::string value;
      // In a group, "-o=value" or "-ovalue" takes the rest of the word as the value, while a
      // switch lets the next letter continue the group. Example: with switch v and value flag o,
      // "-vo out" sets v to true and o to "out".
      if (letters.size() > 2 && letters[1] == '=') {
        value = letters.substr(2);
        rest = {};
      } else if (isSwitch(*f)) {
        value = "true";
      } else if (letters.size() > 1) {
        value = letters.substr(1);
        rest = {};
      } else if (i + 1 < words.size()) {
        value = words[++i];
      } else {
        return Fail(Errorf("flag needs an argument: {} in -{}",
                           platform::QuoteByte(static_cast<unsigned char>(letter)), letters));
      }
      if (auto set = setFlag(*f, value); !set) return Fail(set.error());
      letters = rest;
    }
  }
  return positional;
}

bool switchOn(const Command& c, std::string_view name) {
  const Flag* f = c.FindFlag(name);
  bool* const* on = f != nullptr ? std::get_if<bool*>(&f->target) : nullptr;
  // Only a bool flag counts; a flag of another type with that name reads as off.
  return on != nullptr && **on;
}

class Printer {
 public:
  explicit Printer(Output output) : output_(output) {}
  // A null string in Output sends the text to stdout or stderr instead of appending it.
  void out(std::string_view text) {
    if (output_.out != nullptr) {
      output_.out->append(text);
    } else {
      fmt::print("{}", text);
    }
  }
  void err(std::string_view text) {
    if (output_.err != nullptr) {
      output_.err->append(text);
    } else {
      fmt::print(stderr, "{}", text);
    }
  }

 private:
  Output output_;
};

// The help of the topic; a topic that names no command is a mistake on the command line.
int showHelpTopic(const Command& root, const std::vector<std::string>& words, Printer& p) {
  auto topic = Resolve(root, words);
  if (!topic) {
    p.err(fmt::format("Unknown help topic {}\n", platform::QuoteList(words)));
    p.err(root.UsageText());
    // Resolve fails here only on a stray word at the root, reported as an unknown topic with the
    // root's usage.
    return kExitUsage;
  }
  p.out(topic->cmd->HelpText());
  return 0;
}

const Command& rootOf(const Command& c) {
  const Command* root = &c;
  while (root->parent() != nullptr) root = root->parent();
  return *root;
}

int runHelp(const Command& c, const std::vector<std::string>& args) {
  Printer p(Output{});
  // The topic is resolved from the root, whichever command the handler is attached to.
  return showHelpTopic(rootOf(c), args, p);
}

}  // namespace

class Parser {
 public:
  static void addHelpEntries(Command& root) {
    // The help command is added only once, and only to a root that has children. With the flag
    // checks below, repeated calls, as Execute makes on each run, add nothing twice.
    if (root.help_command_ == nullptr && !root.children_.empty()) {
      std::string name = root.Name();
      root.help_command_ = &root.Add(std::make_unique<Command>(CommandInfo{
          .use = "help [command]",
          .short_desc = "Help about any command",
          .long_desc = "Help provides help for any command in the application.\nSimply type " + name +
                       " help [path to command] for full details.",
          .handler = runHelp,
      }));
    }
    // Runs after the help command is added, so that command gets a --help switch too.
    addHelpSwitches(root);
    if (!root.info_.version.empty() && root.FindFlag("version") == nullptr) {
      // -v goes to --version only when no flag already uses it; otherwise --version has no
      // shorthand.
      char shorthand = root.FindShorthand('v') == nullptr ? 'v' : 0;
      root.BoolFlag(&root.version_, "version", shorthand, false, "version for " + root.Name());
    }
  }

 private:
  static void addHelpSwitches(Command& c) {
    if (c.FindFlag("help") == nullptr) {
      char shorthand = c.FindShorthand('h') == nullptr ? 'h' : 0;
      c.BoolFlag(&c.help_, "help", shorthand, false, "help for " + c.Name());
    }
    for (auto& child : c.children_) addHelpSwitches(*child);
  }
};

Command::Command(CommandInfo info) : info_(std::move(info)) {}

Command& Command::Add(std::unique_ptr<Command> child) {
  // Children are owned through unique_ptr, so the returned reference and the parent pointer stay
  // valid as children_ grows.
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

void Command::StringFlag(std::string* target, std::string name, char shorthand, std::string def,
                         std::string usage) {
  *target = def;
  flags_.push_back(Flag{.name = std::move(name),
                        .shorthand = shorthand,
                        .usage = std::move(usage),
                        .def_value = std::move(def),
                        .target = target});
}

void Command::IntFlag(std::int64_t* target, std::string name, char shorthand, std::int64_t def,
                      std::string usage) {
  *target = def;
  flags_.push_back(Flag{.name = std::move(name),
                        .shorthand = shorthand,
                        .usage = std::move(usage),
                        .def_value = std::to_string(def),
                        .target = target});
}

void Command::BoolFlag(bool* target, std::string name, char shorthand, bool def, std::string usage) {
  *target = def;
  flags_.push_back(Flag{.name = std::move(name),
                        .shorthand = shorthand,
                        .usage = std::move(usage),
                        .def_value = def ? "true" : "false",
                        .target = target});
}

void Command::StringArrayFlag(std::vector<std::string>* target, std::string name, char shorthand,
                              std::string usage) {
  // Cleared at declaration; a string array has no default to show in help.
  target->clear();
  flags_.push_back(
      Flag{.name = std::move(name), .shorthand = shorthand, .usage = std::move(usage), .target = target});
}

// The name is the first word of use, e.g. "help" from "help [command]".
std::string Command::Name() const { return info_.use.substr(0, info_.use.find(' ')); }

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

const Flag* Command::FindFlag(std::string_view name) const {
  auto it = std::ranges::find(flags_, name, &Flag::name);
  return it == flags_.end() ? nullptr : &*it;
}

bool Command::Given(std::string_view name) const {
  const Flag* f = FindFlag(name);
  return f != nullptr && f->given;
}

const Flag* Command::FindShorthand(char shorthand) const {
  // 0 means no shorthand, so it never matches a flag declared without one.
  if (shorthand == 0) return nullptr;
  auto it = std::ranges::find(flags_, shorthand, &Flag::shorthand);
  return it == flags_.end() ? nullptr : &*it;
}

std::string Command::HelpText() const {
  // The long description wins over the short one; with neither, only the usage is shown.
  std::string desc = trimRightSpace(info_.long_desc.empty() ? info_.short_desc : info_.long_desc);
  if (desc.empty()) return UsageText();
  return desc + "\n\n" + UsageText();
}

std::string Command::UsageText() const {
  const bool listsCommands = hasVisibleChildren(*this);
  std::string text = "Usage:";
  if (info_.handler != nullptr) {
    // A use line appears only for a command with a handler, prefixed by the parent's command path.
    std::string useLine = parent_ == nullptr ? info_.use : parent_->CommandPath() + " " + info_.use;
    if (!flags_.empty()) useLine += " [flags]";
    text += "\n  " + useLine;
  }
  if (listsCommands) text += fmt::format("\n  {} [command]", CommandPath());

  if (!info_.aliases.empty()) {
    text += "\n\nAliases:\n  " + Name();
    for (const std::string& alias : info_.aliases) text += ", " + alias;
  }

  if (listsCommands) {
    std::vector<const Command*> listed;
    size_t width = kMinNameWidth;
    for (const auto& child : children_) {
      // The column width counts every child, hidden ones included, and never drops below
      // kMinNameWidth.
      width = std::max(width, child->Name().size());
      // The help command is listed even though isVisible hides it.
      if (isVisible(*child) || child.get() == help_command_) listed.push_back(child.get());
    }
    std::ranges::sort(listed, [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    text += "\n\nAvailable Commands:";
    for (const Command* child : listed) {
      std::string name = child->Name();
      text += "\n  " + name + std::string(width - name.size(), ' ') + " " + child->info().short_desc;
    }
  }

  if (!flags_.empty()) text += "\n\nFlags:\n" + trimRightSpace(flagUsages(flags_));

  if (listsCommands) {
    text +=
        fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.", CommandPath());
  }
  return text + "\n";
}

void PrintHelp(const Command& cmd) { fmt::print("{}", cmd.HelpText()); }

void AddHelpEntries(Command& root) { Parser::addHelpEntries(root); }

platform::Result<Resolved> Resolve(const Command& root, std::vector<std::string> args) {
  const Command* c = &root;
  // Each step matches the first command word against the current command's children and removes it
  // from args. The first word that matches no child stops the descent and stays in rest.
  while (auto i = firstWord(*c, args, Seek::kCommand)) {
    const Command* next = findChild(*c, args[*i]);
    if (next == nullptr) break;
    args.erase(args.begin() + static_cast<std::ptrdiff_t>(*i));
    c = next;
  }
  // A group keeps leftover words to itself; only the root treats one as a mistyped command.
  if (!c->info().exact_args && c->parent() == nullptr && !c->children().empty()) {
    if (auto i = firstWord(*c, args, Seek::kStray)) {
      const std::string& word = args[*i];
      return Fail(Errorf("unknown command {} for {}{}", platform::Quote(word),
                         platform::Quote(c->CommandPath()), suggestionText(*c, word)));
    }
  }
  return Resolved{.cmd = c, .rest = std::move(args)};
}

platform::Result<int> Execute(Command& root, const std::vector<std::string>& args, Output output) {
  // Help entries are added on every run, and the checks in Parser keep them from being duplicated.
  AddHelpEntries(root);
  Printer p(output);

  auto resolved = Resolve(root, args);
  if (!resolved) {
    p.err(fmt::format("Error: {}\n", resolved.error().message()));
    p.err(fmt::format("Run '{} --help' for usage.\n", root.CommandPath()));
    return Fail(resolved.error());
  }
  const Command& c = *resolved->cmd;
  auto reportWithUsage = [&](const platform::Error& e) {
    p.err(fmt::format("Error: {}\n", e.message()));
    p.err(c.UsageText() + "\n");
    return Fail(e);
  };

  auto positional = parseFlags(c, resolved->rest);
  if (!positional) return reportWithUsage(positional.error());

  // Flag errors are reported first. After that, --help wins over --version, a missing handler and
  // a wrong argument count.
  if (switchOn(c, "help")) {
    p.out(c.HelpText());
    return 0;
  }
  if (c.parent() == nullptr && !c.info().version.empty() && switchOn(c, "version")) {
    p.out(fmt::format("{} version {}\n", c.Name(), c.info().version));
    return 0;
  }
  // A group without a handler answers with its help and success.
  if (c.info().handler == nullptr) {
    p.out(c.HelpText());
    return 0;
  }
  // exact_args, when set, demands exactly that many positional words.
  if (c.info().exact_args && positional->size() != static_cast<size_t>(*c.info().exact_args)) {
    return reportWithUsage(
        Errorf("accepts {} arg(s), received {}", *c.info().exact_args, positional->size()));
  }

  // The root's help command takes its positional words as the topic and writes through this run's
  // Printer, instead of calling its handler.
  if (&c == root.HelpCommand()) return showHelpTopic(root, *positional, p);
  return c.info().handler(c, *positional);
}

}  // namespace cli
