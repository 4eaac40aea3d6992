/*
 * Builds the command lines that run a fixed shell script as root under sudo, and reads back the
 * script's line-based reports. NameTarget works out every per-target path once. The per-operation
 * Args functions flatten those names into positional arguments, and CommandLine quotes them after
 * the script text. ParseReport turns the output after the last matching header into Records. Each
 * Read function then accepts only its own operation's words, checks numbers and indexes, and fills
 * a typed result. The Args and Read functions of one operation must agree on target order, because
 * records refer to targets by their index in the caller's list.
 */
#include "internal/helper/remote_script.h"

#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "internal/helper/ssh.h"
#include "platform/os.h"
#include "platform/text.h"

namespace internal::remote {

namespace {

// remote_script.sh as a string literal, generated at build time.
constexpr std::string_view kScript =
#include "internal/helper/remote_script.inc"
    ;

// The largest name most file systems take.
constexpr size_t kMaxName = 255;

// FNV-1a: the names only need to tell paths apart, not to resist anyone.
uint64_t fnv1a(std::string_view s) {
  // Folds each byte in by XOR and then multiplication, wrapping modulo 2^64; an empty string
  // returns the starting value unchanged.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Always 16 lower-case hex digits, zero-padded because the hash is 64 bits wide; NameTarget puts
// this in every hidden name of a target.
std::string hex16(std::string_view s) { return fmt::format("{:016x}", fnv1a(s)); }

// The longest start of `s` of at most `n` bytes that does not end inside a UTF-8 sequence.
std::string_view cutAt(std::string_view s, size_t n) {
  // A string that already fits comes back whole, even when n lies past its end.
  if (s.size() <= n) return s;
  // s[at] is the first byte left out; while it is a continuation byte (10xxxxxx), cutting there
  // would split a sequence, so at moves back until it starts a character. Example: 236 ASCII bytes
  // followed by two-byte sequences, cut at 237: s[237] is a continuation byte and s[236] a lead
  // byte, so 236 bytes are kept.
  size_t at = n;
  while (at > 0 && (static_cast<unsigned char>(s[at]) & 0xc0) == 0x80) --at;
  return s.substr(0, at);
}

// Quotes the offending line so that trailing spaces or an empty line show in the message, e.g.
// unexpected report: "staged ".
platform::Error unexpected(std::string_view line) {
  return platform::Errorf("unexpected report: {}", platform::Quote(line));
}

struct WordName {
  std::string_view name;
  Word word;
};
// Maps each record's first word to its Word; ParseReport looks names up here and misplaced maps
// back for messages, so a new Word needs an entry here as well as a case in every Read switch.
constexpr WordName kWords[] = {
    {"user", Word::kUser},         {"target", Word::kTarget},     {"backup", Word::kBackup},   {"removed", Word::kRemoved},
    {"leftover", Word::kLeftover}, {"mkdir", Word::kMkdir},     {"stage", Word::kStage},
    {"verify", Word::kVerify},     {"staged", Word::kStaged},   {"discarded", Word::kDiscarded},
    {"ready", Word::kReady},       {"switch", Word::kSwitch},   {"restored", Word::kRestored},
    {"switched", Word::kSwitched}, {"test", Word::kTest},       {"retest", Word::kRetest},
    {"reload", Word::kReload},
};

// Accepts only a string made entirely of digits in `base`: empty input, more than ten characters,
// a sign, trailing text or overflow all give nullopt. Octal modes pass through the same checks.
std::optional<unsigned long> number(std::string_view s, int base = 10) {
  unsigned long v = 0;
  if (s.empty() || s.size() > 10) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// A command's exit status as the script reports it: 0 to 255.
platform::Result<int> status(const Record& r, size_t at) {
  // A missing argument counts as bad, so a short record fails here instead of indexing past args;
  // "256" parses but fails the range check.
  auto v = at < r.args.size() ? number(r.args[at]) : std::nullopt;
  if (!v || *v > 255) return platform::Fail(platform::Error("unexpected report: bad exit status"));
  return static_cast<int>(*v);
}

// The target number of a record, below `targets`.
platform::Result<size_t> targetOf(const Record& r, size_t targets) {
  // An index equal to `targets` or larger, or a non-number, fails, so later states[*i] or seen[*i]
  // lookups stay in range.
  auto v = r.args.empty() ? std::nullopt : number(r.args[0]);
  if (!v || *v >= targets) return platform::Fail(platform::Error("unexpected report: bad target number"));
  return static_cast<size_t>(*v);
}

// Pairs the status at `status_at` with the record's "| " text, which carries the command's output.
platform::Result<Step> stepOf(const Record& r, size_t status_at) {
  auto st = status(r, status_at);
  if (!st) return platform::Fail(st.error());
  return Step{*st, r.text};
}

// A SHA-256 digest as exactly 64 lower-case hex digits; upper-case letters fail.
bool isSum(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Finds the word's name in kWords for the message; only a Word missing from the table falls back
// to the bare text.
platform::Error misplaced(const Record& r) {
  for (const WordName& w : kWords) {
    if (w.word == r.word) return platform::Errorf("unexpected report: {} out of place", w.name);
  }
  return platform::Error("unexpected report");
}

}  // namespace

std::string_view Script() { return kScript; }

// "sudo -n" fails instead of prompting for a password. OP and the quoted arguments become the
// script's $1 onward. Example: args {"1", "/etc/it's here"} end the line with keyferry inspect '1'
// '/etc/it'"'"'s here'.
std::string CommandLine(std::string_view op, const std::vector<std::string>& args) {
  // $0 of the script is "keyferry", so its own messages name it.
  std::string line = "sudo -n /bin/sh -c " + quotePathWord(kScript) + " keyferry " + std::string(op);
  // Each argument is quoted on its own and joined by one space; an empty vector leaves just the
  // operation.
  for (const std::string& a : args) line += " " + quotePathWord(a);
  return line;
}

std::string BackupName(std::string_view name) {
  // The second older generation is the longest name derived from a backup, so every generation
  // fits once this one does.
  constexpr std::string_view kLongest = ".backup.2";
  // Example: a 246-byte name gives 246 + 9 = 255 and keeps the plain "<name>.backup"; a 247-byte
  // name goes on to the shortened form.
  if (name.size() + kLongest.size() <= kMaxName) return std::string(name) + ".backup";
  // "~" and 8 hex digits keep two long names with the same start apart.
  std::string_view start = cutAt(name, kMaxName - kLongest.size() - 9);
  // The cut is at 255 - 9 - 9 = 237 bytes, leaving room for "~" plus 8 hex digits and ".backup". A
  // 247-byte name becomes 237 + 1 + 8 + 7 = 253 bytes, and ".2" then reaches exactly 255. The hash
  // is the low 32 bits of FNV-1a over the whole name, so names that differ only after the cut stay
  // apart.
  return fmt::format("{}~{:08x}.backup", start, static_cast<uint32_t>(fnv1a(name)));
}

TargetNames NameTarget(std::string_view path, std::string_view run, std::string_view upload_stem) {
  TargetNames t;
  // Backslashes become slashes first, so the hash and every derived name are computed on the "/"
  // form; a path spelled either way gets the same names.
  t.path = toSlashes(path);
  t.dir = platform::DirName(t.path);
  // The hash depends on the path alone, so every run gets the same hash for a target, while `run`
  // keeps one run's hidden files apart from another's.
  t.hash = hex16(t.path);
  // With no slash, the name is the whole path and the prefix is empty, so a relative name such as
  // "-shop.key" gets its files in the current directory with no leading "/".
  const size_t slash = t.path.rfind('/');
  const std::string_view name = slash == std::string::npos ? std::string_view(t.path)
                                                           : std::string_view(t.path).substr(slash + 1);
  const std::string prefix = slash == std::string::npos ? std::string() : t.path.substr(0, slash + 1);
  t.backup = prefix + BackupName(name);
  // The hidden ".keyferry-" names sit in the target's own directory, so the staged and old copies
  // can be renamed onto the target without crossing file systems.
  const std::string hidden = fmt::format("{}.keyferry-{}-{}-", prefix, t.hash, run);
  t.staged = hidden + "new";
  t.old = hidden + "old";
  t.bakstage = hidden + "bak";
  // The upload lives under the caller's stem, outside the target directory, and carries only the
  // hash, not the run.
  t.upload = fmt::format("{}-{}", upload_stem, t.hash);
  return t;
}

platform::Result<Report> ParseReport(std::string_view out, std::string_view op) {
  // The header must name this operation exactly, so an inspect report read as stage finds no
  // header and fails with "no result".
  const std::string header = fmt::format("keyferry-remote 1 {}", op);
  std::vector<std::string_view> lines;
  // Splits on '\n' only: a final newline adds no empty line, but a blank line in the middle
  // becomes an empty entry, which the word split below rejects.
  for (std::string_view rest = out; !rest.empty();) {
    size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  size_t at = lines.size();
  // Searches from the end so the last header wins; anything a login script printed before it is
  // skipped.
  for (size_t i = lines.size(); i-- > 0;) {
    if (lines[i] == header) {
      at = i;
      break;
    }
  }
  if (at == lines.size()) {
    // Empty output and output without the header get different messages.
    return platform::Fail(platform::Error(out.empty() ? "the remote command reported nothing"
                                                      : "the remote command reported no result"));
  }
  Report report;
  for (size_t i = at + 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // Nothing may follow "done"; any line after it fails the whole report.
    if (report.done) return platform::Fail(unexpected(line));
    // A continuation line holds free text, such as command output or a path, and is appended to
    // the latest record; one that comes before any record fails.
    if (line.starts_with("| ")) {
      if (report.records.empty()) return platform::Fail(unexpected(line));
      std::string& text = report.records.back().text;
      if (!text.empty()) text += '\n';
      text += line.substr(2);
      continue;
    }
    // Without "done" the records still come back, with done false, so the caller can tell that a
    // run was cut short.
    if (line == "done") {
      report.done = true;
      continue;
    }
    std::vector<std::string> words;
    // Words are split on single spaces. Two spaces in a row give an empty word, and a trailing
    // space leaves an empty remainder; both fail, so "staged  twice" and "staged " are rejected.
    for (std::string_view rest = line; !rest.empty();) {
      size_t blank = rest.find(' ');
      std::string_view w = rest.substr(0, blank);
      if (w.empty()) return platform::Fail(unexpected(line));
      words.emplace_back(w);
      rest.remove_prefix(blank == std::string_view::npos ? rest.size() : blank + 1);
      if (blank != std::string_view::npos && rest.empty()) return platform::Fail(unexpected(line));
    }
    if (words.empty()) return platform::Fail(unexpected(line));
    const WordName* known = nullptr;
    // The loop runs through the whole table; the names are distinct, so at most one entry matches.
    for (const WordName& w : kWords) {
      if (w.name == words.front()) known = &w;
    }
    if (known == nullptr) return platform::Fail(unexpected(line));
    // The first word is dropped so args hold only the operands; in most records args[0] is then
    // the target index.
    words.erase(words.begin());
    report.records.push_back({known->word, std::move(words), {}});
  }
  return report;
}

// --- inspect

std::vector<std::string> InspectArgs(const std::vector<TargetNames>& targets, bool clean) {
  std::vector<std::string> args = {clean ? "1" : "0"};
  for (size_t i = 0; i < targets.size(); ++i) {
    const TargetNames& t = targets[i];
    args.insert(args.end(), {std::to_string(i), t.path, t.dir, t.hash, t.backup});
  }
  return args;
}

platform::Result<Inspection> ReadInspect(const Report& report, size_t targets) {
  // seen and seen_backup allow exactly one target record and one backup record per index; a state
  // stays at its defaults (kMissing) until its target record arrives.
  std::vector<TargetState> states(targets);
  std::optional<unsigned> user;
  std::vector<bool> seen(targets), seen_backup(targets);
  for (const Record& r : report.records) {
    // Computed for every record, although the user record ignores it; each case that needs a
    // target checks the result itself.
    auto i = targetOf(r, targets);
    switch (r.word) {
      case Word::kUser: {
        // The user record carries exactly one number and may appear only once.
        auto uid = r.args.size() == 1 ? number(r.args[0]) : std::nullopt;
        if (!uid || user) return platform::Fail(platform::Error("unexpected report: bad user"));
        user = static_cast<unsigned>(*uid);
        break;
      }
      case Word::kTarget: {
        // Seven args: index, kind, parent flag, owner, group, mode and checksum; a second record
        // for the same index fails.
        if (!i || seen[*i] || r.args.size() != 7) return platform::Fail(platform::Error("unexpected report: bad target"));
        TargetState& s = states[*i];
        seen[*i] = true;
        const std::string& kind = r.args[1];
        using Kind = TargetState::Kind;
        if (kind == "missing") {
          s.kind = Kind::kMissing;
        } else if (kind == "file") {
          s.kind = Kind::kFile;
        } else if (kind == "dir") {
          s.kind = Kind::kDirectory;
        } else if (kind == "other") {
          s.kind = Kind::kOther;
        } else if (kind == "unreadable") {
          s.kind = Kind::kUnreadable;
          // For an unreadable target, the reason travels in the record's "| " text.
          s.why = r.text;
        } else {
          return platform::Fail(platform::Error("unexpected report: bad target kind"));
        }
        // Anything other than "1" counts as no parent directory.
        s.parent_exists = r.args[2] == "1";
        // Owner, group, mode and checksum are parsed only for a regular file; for other kinds
        // those fields may be "-" placeholders and are never read.
        if (s.kind == Kind::kFile) {
          // The mode is octal text, so "640" gives 0640. A value above 07777 has bits beyond the
          // permission and special bits, and fails.
          auto uid = number(r.args[3]), gid = number(r.args[4]), mode = number(r.args[5], 8);
          if (!uid || !gid || !mode || *mode > 07777 || !isSum(r.args[6])) {
            return platform::Fail(platform::Error("unexpected report: bad file state"));
          }
          s.uid = static_cast<unsigned>(*uid);
          s.gid = static_cast<unsigned>(*gid);
          s.mode = static_cast<unsigned>(*mode);
          s.sum = r.args[6];
        }
        break;
      }
      case Word::kBackup:
        // Two args: the index, then either "-" for no backup file, which leaves backup_sum empty,
        // or the backup's checksum.
        if (!i || seen_backup[*i] || r.args.size() != 2 || (r.args[1] != "-" && !isSum(r.args[1]))) {
          return platform::Fail(platform::Error("unexpected report: bad backup"));
        }
        seen_backup[*i] = true;
        if (r.args[1] != "-") states[*i].backup_sum = r.args[1];
        break;
      // Removed and leftover records both append the path from their text, so leftovers lists the
      // files whether or not this run removed them.
      case Word::kRemoved:
      case Word::kLeftover:
        if (!i || r.args.size() != 1) return platform::Fail(platform::Error("unexpected report: bad leftover"));
        states[*i].leftovers.push_back(r.text);
        break;
      // Every Word is listed and there is no default, so a record of another operation fails with
      // its own name in the message.
      case Word::kMkdir:
      case Word::kStage:
      case Word::kVerify:
      case Word::kStaged:
      case Word::kDiscarded:
      case Word::kReady:
      case Word::kSwitch:
      case Word::kRestored:
      case Word::kSwitched:
      case Word::kTest:
      case Word::kRetest:
      case Word::kReload:
        return platform::Fail(misplaced(r));
    }
  }
  // The check runs per target, so with zero targets a report without a user record is accepted and
  // ssh_uid comes back 0.
  for (size_t i = 0; i < targets; ++i) {
    if (!user || !seen[i] || !seen_backup[i]) {
      return platform::Fail(platform::Error("the remote command ended before it reported every file"));
    }
  }
  return Inspection{user.value_or(0), std::move(states)};
}

// --- stage

std::vector<std::string> StageArgs(const std::vector<StageTarget>& targets) {
  // Without an upload, the UPLOAD, STAGED and SUM fields are "-". `names` is dereferenced, so each
  // StageTarget must point at a TargetNames that is still alive.
  std::vector<std::string> args;
  for (size_t i = 0; i < targets.size(); ++i) {
    const StageTarget& t = targets[i];
    const TargetNames& n = *t.names;
    args.insert(args.end(), {std::to_string(i), n.path, n.dir, t.upload ? n.upload : "-",
                             t.upload ? n.staged : "-", t.upload ? t.sum : "-", n.backup, n.bakstage,
                             t.backup ? "1" : "0"});
  }
  return args;
}

platform::Result<StageResult> ReadStage(const Report& report, size_t targets) {
  StageResult result;
  using Failed = StageResult::Failed;
  // Keeps only the first failure reported; failing steps that come after it do not replace it.
  auto fail = [&](Failed what, size_t target, Step step) {
    if (result.failed != Failed::kNothing) return;
    result.failed = what;
    result.target = target;
    result.step = std::move(step);
  };
  for (const Record& r : report.records) {
    switch (r.word) {
      case Word::kMkdir:
      case Word::kStage:
      // In stage, a backup record is a step (index, then exit status), unlike inspect's backup
      // record, which carries a checksum.
      case Word::kBackup: {
        auto i = targetOf(r, targets);
        if (!i) return platform::Fail(i.error());
        auto step = stepOf(r, 1);
        if (!step) return platform::Fail(step.error());
        if (step->status != 0) {
          // A non-zero status maps the word to its Failed kind; records with status zero are
          // accepted and otherwise ignored.
          fail(r.word == Word::kMkdir ? Failed::kMkdir : r.word == Word::kStage ? Failed::kStage : Failed::kBackup,
               *i, std::move(*step));
        }
        break;
      }
      case Word::kVerify: {
        auto i = targetOf(r, targets);
        if (!i || r.args.size() != 2) return platform::Fail(platform::Error("unexpected report: bad verify"));
        // Any verdict other than "ok" counts as a checksum mismatch; no command belongs to it, so
        // the step stays empty.
        if (r.args[1] != "ok") fail(Failed::kVerify, *i, Step{});
        break;
      }
      // Plain flags; the tests see discarded set and staged clear after any failure.
      case Word::kStaged:
        result.staged = true;
        break;
      case Word::kDiscarded:
        result.discarded = true;
        break;
      case Word::kUser:
      case Word::kTarget:
      case Word::kRemoved:
      case Word::kLeftover:
      case Word::kReady:
      case Word::kSwitch:
      case Word::kRestored:
      case Word::kSwitched:
      case Word::kTest:
      case Word::kRetest:
      case Word::kReload:
        return platform::Fail(misplaced(r));
    }
  }
  return result;
}

// --- switch

std::vector<std::string> SwitchArgs(const std::vector<SwitchTarget>& targets, std::string_view test,
                                    int limit_seconds) {
  // TEST and LIMIT come first, then eight fields per target. The mode is written in octal without
  // a prefix, so 0644 becomes "644". A target that is not replaced gets "-" for STAGED.
  std::vector<std::string> args = {std::string(test), std::to_string(limit_seconds)};
  for (size_t i = 0; i < targets.size(); ++i) {
    const SwitchTarget& t = targets[i];
    const TargetNames& n = *t.names;
    args.insert(args.end(), {std::to_string(i), n.path, t.replace ? n.staged : "-", n.old,
                             t.existed ? "1" : "0", std::to_string(t.uid), std::to_string(t.gid),
                             fmt::format("{:o}", t.mode)});
  }
  return args;
}

platform::Result<SwitchResult> ReadSwitch(const Report& report, size_t targets) {
  SwitchResult result;
  for (const Record& r : report.records) {
    switch (r.word) {
      case Word::kReady:
      case Word::kSwitch: {
        auto i = targetOf(r, targets);
        if (!i) return platform::Fail(i.error());
        auto step = stepOf(r, 1);
        if (!step) return platform::Fail(step.error());
        // A zero status is success. Otherwise a failed ready check goes to not_ready and a failed
        // rename to failed; both share step, and a later failing record overwrites an earlier one.
        if (step->status == 0) break;
        (r.word == Word::kReady ? result.not_ready : result.failed) = *i;
        result.step = std::move(*step);
        break;
      }
      case Word::kRestored:
      case Word::kTest:
      case Word::kRetest: {
        // These records carry no target index, so the status is args[0]; each word fills its own
        // optional, and the last record of a word wins.
        auto step = stepOf(r, 0);
        if (!step) return platform::Fail(step.error());
        (r.word == Word::kRestored ? result.restored : r.word == Word::kTest ? result.test : result.retest) =
            std::move(*step);
        break;
      }
      // The tests see switched set even when a failed configuration test led to putting the old
      // files back, so on its own it does not mean the new files stayed.
      case Word::kSwitched:
        result.switched = true;
        break;
      case Word::kUser:
      case Word::kTarget:
      case Word::kBackup:
      case Word::kRemoved:
      case Word::kLeftover:
      case Word::kMkdir:
      case Word::kStage:
      case Word::kVerify:
      case Word::kStaged:
      case Word::kDiscarded:
      case Word::kReload:
        return platform::Fail(misplaced(r));
    }
  }
  return result;
}

// --- reload

std::vector<std::string> ReloadArgs(std::string_view service, int limit_seconds) {
  return {std::string(service), std::to_string(limit_seconds)};
}

platform::Result<Step> ReadReload(const Report& report) {
  // Keeps the last reload record; a report without one fails below, even if it is marked done.
  std::optional<Step> reload;
  for (const Record& r : report.records) {
    switch (r.word) {
      case Word::kReload: {
        auto step = stepOf(r, 0);
        if (!step) return platform::Fail(step.error());
        reload = std::move(*step);
        break;
      }
      case Word::kUser:
      case Word::kTarget:
      case Word::kBackup:
      case Word::kRemoved:
      case Word::kLeftover:
      case Word::kMkdir:
      case Word::kStage:
      case Word::kVerify:
      case Word::kStaged:
      case Word::kDiscarded:
      case Word::kReady:
      case Word::kSwitch:
      case Word::kRestored:
      case Word::kSwitched:
      case Word::kTest:
      case Word::kRetest:
        return platform::Fail(misplaced(r));
    }
  }
  if (!reload) return platform::Fail(platform::Error("the remote command ended before it reported the reload"));
  return *reload;
}

// --- discard

platform::Result<std::vector<std::string>> ReadDiscard(const Report& report) {
  std::vector<std::string> removed;
  for (const Record& r : report.records) {
    switch (r.word) {
      // Each removed record's text is a path the script deleted; a path it was given but did not
      // remove produces no record.
      case Word::kRemoved:
        removed.push_back(r.text);
        break;
      case Word::kUser:
      case Word::kTarget:
      case Word::kBackup:
      case Word::kLeftover:
      case Word::kMkdir:
      case Word::kStage:
      case Word::kVerify:
      case Word::kStaged:
      case Word::kDiscarded:
      case Word::kReady:
      case Word::kSwitch:
      case Word::kRestored:
      case Word::kSwitched:
      case Word::kTest:
      case Word::kRetest:
      case Word::kReload:
        return platform::Fail(misplaced(r));
    }
  }
  return removed;
}

// 124 is what timeout(1) exits with when the time runs out; 137 is 128 + 9, the status a shell
// reports for a command killed by SIGKILL.
bool TimedOut(int status) { return status == 124 || status == 137; }

std::string Describe(const Step& step, int limit_seconds) {
  // The number in the message is the caller's limit, not a measured time.
  if (TimedOut(step.status)) return fmt::format("command timed out after {} s", limit_seconds);
  return fmt::format("command failed: Process exited with status {}", step.status);
}

bool TestPassed(const Step& test) {
  // A zero status passes outright. Otherwise the lower-cased output is searched, so nginx's
  // "configuration file test is successful" passes even with a non-zero exit.
  if (test.status == 0) return true;
  const std::string lower = platform::ToLower(test.output);
  return lower.find("syntax ok") != std::string::npos || lower.find("test is successful") != std::string::npos;
}

}  // namespace internal::remote
