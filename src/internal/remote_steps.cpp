#include "internal/remote_steps.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "platform/os.h"
#include "platform/text.h"

namespace internal {

namespace {

using platform::Error;

std::string q(std::string_view path) { return quotePathWord(path); }

// Every step leaves its status in $s and reports it with `report TAG STATUS`.
std::string dirsSnippet(const std::string& tag, const std::vector<std::string>& paths) {
  // The tests run at once; then one line per path, "d" for a directory. sudo's own complaints
  // would add lines of their own. test takes no "--": with one operand after its primary, the
  // operand is never an option.
  if (paths.empty()) return fmt::format("report {}dirs 0\ns=0\n", tag);
  std::string tests, answers, expected;
  for (size_t i = 0; i < paths.size(); ++i) {
    tests += fmt::format("sudo test -d {} & p{}=$!; ", q(paths[i]), i);
    answers += fmt::format("wait $p{} && echo d || echo -; ", i);
    if (!expected.empty()) expected += "\n";
    expected += "-";
  }
  return fmt::format(
      "o=$( {{ {0}{1}}} 2>&1 ); printf '%s' \"$o\"; echo; report {2}dirs 0\n"
      "if [ \"$o\" = '{3}' ]; then s=0; else s=1; fi\n",
      tests, answers, tag, expected);
}

std::string backupSnippet(const std::string& tag, const std::string& path, const std::string& temp) {
  // The copy is made under a name of its own and renamed over the old backup once complete; -T:
  // a directory in the backup's place is an error, not a place to put the copy into. When it
  // fails, the copy cut short is removed and root says whether the file exists at all.
  return fmt::format(
      "{{ sudo cp -- {0} {1} && sudo mv -T -- {1} {2}; }} 2>&1; s=$?; report {3}b $s\n"
      "if [ \"$s\" -ne 0 ]; then {{ sudo rm -f -- {1}; sudo test -e {0}; }} 2>&1; report {3}e $?; fi\n",
      q(path), q(temp), q(path + ".backup"), tag);
}

std::string placeSnippet(const std::string& tag, const PlaceStep& step, const std::string& staged) {
  const std::string& path = step.upload.remote_path;
  const std::string& temp = step.upload.temp;
  std::string text;
  if (step.target_dir == TargetDir::kMayBeMissing) {
    text += fmt::format(
        "sudo mkdir -p -- {0} 2>&1; s=$?; report {1}d $s\n"
        "if [ \"$s\" -ne 0 ]; then rm -f -- {2} >/dev/null 2>&1; fi\n",
        q(platform::DirName(path)), tag, q(temp));
    text += "if [ \"$s\" -eq 0 ]; then\n";
  }
  // Into the target's directory under a name of its own (a copy when /tmp is another file
  // system), then renamed over the target in one step: the path never holds a partial file.
  // -T: should the target have become a directory since it was checked, this fails instead of
  // putting the file inside it.
  text += fmt::format(
      "{{ sudo mv -- {0} {1} && sudo mv -T -- {1} {2}; }} 2>&1; s=$?; report {3}m $s\n"
      "if [ \"$s\" -ne 0 ]; then {{ rm -f -- {0}; sudo rm -f -- {1}; }} >/dev/null 2>&1; fi\n",
      q(temp), q(staged), q(path), tag);
  if (step.target_dir == TargetDir::kMayBeMissing) text += "fi\n";
  return text;
}

// The error of a step that reported a non-zero status, worded as for a command of its own.
Error exitedError(const StepReport& r) {
  return Error(fmt::format("command failed: Process exited with status {}, output: {}", r.status,
                           platform::EscapeControls(r.output)));
}

// The error of the step that was running when the command ended without its report.
Error cutShortError(const StepEnd& end, std::string_view rest) {
  if (!end.started) return *end.cause;
  const std::string cause = end.cause
                                ? end.cause->message()
                                : std::string("remote command ended without reporting the step's result");
  return Error(fmt::format("command failed: {}, output: {}", cause, platform::EscapeControls(rest)));
}

struct Reports {
  const MarkedOutput& out;
  const StepReport* find(const std::string& tag) const {
    for (const StepReport& r : out.reports) {
      if (r.tag == tag) return &r;
    }
    return nullptr;
  }
};

platform::Status dirsResult(const RefuseDirectoriesStep& step, const StepReport* r, const StepEnd& end,
                            std::string_view rest) {
  if (r == nullptr) {
    return platform::Fail(platform::Wrapf(cutShortError(end, rest), "failed to check remote paths: {}"));
  }
  std::vector<std::string_view> answers;
  std::string_view left = r->output;
  while (!left.empty()) {
    size_t nl = left.find('\n');
    answers.push_back(left.substr(0, nl));
    left.remove_prefix(nl == std::string_view::npos ? left.size() : nl + 1);
  }
  bool understood =
      answers.size() == step.paths.size() &&
      std::all_of(answers.begin(), answers.end(), [](std::string_view a) { return a == "d" || a == "-"; });
  if (!understood) {
    return platform::Fail(platform::Errorf("failed to check remote paths: unexpected output: {}",
                                           platform::EscapeControls(r->output)));
  }
  for (size_t i = 0; i < answers.size(); ++i) {
    if (answers[i] == "d")
      return platform::Fail(platform::Errorf("remote path {} is a directory", step.paths[i]));
  }
  return {};
}

platform::Status backupResult(const StepReport* copied, const StepReport* exists, const StepEnd& end,
                              std::string_view rest) {
  if (copied == nullptr) {
    return platform::Fail(platform::Wrapf(cutShortError(end, rest), "failed to backup file: {}"));
  }
  if (copied->status == 0) return {};
  const Error failed = exitedError(*copied);
  if (exists == nullptr) {
    return platform::Fail(
        platform::Errorf("failed to backup file: {}; cannot tell whether the file exists: {}",
                         failed.message(), cutShortError(end, rest).message()));
  }
  // Only root can tell a missing file from one it may read.
  if (exists->status == 0) return platform::Fail(platform::Wrapf(failed, "failed to backup file: {}"));
  if (exists->status == 1 && exists->output.empty()) {
    return platform::Fail(platform::Wrapf(Error(failed.message(), ENOENT), "failed to backup file: {}"));
  }
  return platform::Fail(platform::Errorf("failed to backup file: {}; cannot tell whether the file exists: {}",
                                         failed.message(), exitedError(*exists).message()));
}

platform::Status placeResult(const PlaceStep& step, const StepReport* made, const StepReport* moved,
                             const StepEnd& end, std::string_view rest) {
  if (step.target_dir == TargetDir::kMayBeMissing) {
    if (made == nullptr) {
      return platform::Fail(
          platform::Wrapf(cutShortError(end, rest), "failed to create remote directory: {}"));
    }
    if (made->status != 0) {
      return platform::Fail(platform::Wrapf(exitedError(*made), "failed to create remote directory: {}"));
    }
  }
  if (moved == nullptr) {
    return platform::Fail(
        platform::Wrapf(cutShortError(end, rest), "failed to move file to final location: {}"));
  }
  if (moved->status != 0) {
    return platform::Fail(platform::Wrapf(exitedError(*moved), "failed to move file to final location: {}"));
  }
  return {};
}

}  // namespace

MarkedOutput SplitAtMarkers(std::string_view output, std::string_view nonce) {
  MarkedOutput out;
  const std::string start = std::string(nonce) + " ";
  while (true) {
    size_t at = output.find(start);
    size_t nl = at == std::string_view::npos ? at : output.find('\n', at);
    if (nl == std::string_view::npos) break;
    std::string_view line = output.substr(at + start.size(), nl - at - start.size());
    size_t blank = line.find(' ');
    StepReport r{.tag = std::string(line.substr(0, blank)), .output = std::string(output.substr(0, at))};
    bool number = blank != std::string_view::npos && blank + 1 < line.size();
    for (char c : number ? line.substr(blank + 1) : std::string_view())
      number = number && c >= '0' && c <= '9';
    if (number && line.size() - blank <= 4) {
      r.status = std::stoi(std::string(line.substr(blank + 1)));
    } else {
      r.status = -1;  // not a status a shell gives
    }
    out.reports.push_back(std::move(r));
    output.remove_prefix(nl + 1);
  }
  out.rest = std::string(output);
  return out;
}

std::string NewNonce() {
  unsigned char bytes[16] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno != EINTR) break;
    if (n > 0) got += static_cast<size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

JoinedCommand JoinSteps(const std::vector<RemoteStep>& steps,
                        const std::function<std::string(std::string_view)>& stage) {
  JoinedCommand joined{.nonce = NewNonce(), .leftovers = std::vector<StepLeftovers>(steps.size())};
  std::string script = fmt::format("n={}\nreport() {{ echo \"$n $1 $2\"; }}\ns=0\n", joined.nonce);
  for (size_t i = 0; i < steps.size(); ++i) {
    const std::string tag = std::to_string(i);
    std::string text;
    if (const auto* dirs = std::get_if<RefuseDirectoriesStep>(&steps[i])) {
      std::vector<std::string> paths;
      for (const std::string& p : dirs->paths) paths.push_back(toSlashes(p));
      text = dirsSnippet(tag, paths);
    } else if (const auto* backup = std::get_if<BackupStep>(&steps[i])) {
      const std::string path = toSlashes(backup->path);
      const std::string temp = stage(path + ".backup");
      joined.leftovers[i].root.push_back(temp);
      text = backupSnippet(tag, path, temp);
    } else {
      PlaceStep place = std::get<PlaceStep>(steps[i]);
      place.upload.remote_path = toSlashes(place.upload.remote_path);
      const std::string staged = stage(place.upload.remote_path);
      joined.leftovers[i].own.push_back(place.upload.temp);
      joined.leftovers[i].root.push_back(staged);
      text = placeSnippet(tag, place, staged);
    }
    script += i == 0 ? text : "if [ \"$s\" -eq 0 ]; then\n" + text + "fi\n";
  }
  script += "exit 0\n";
  // The login shell may not be a POSIX one.
  joined.command = "sh -c " + quotePathWord(script);
  return joined;
}

StepOutcome StepResults(const std::vector<RemoteStep>& steps, const MarkedOutput& out, const StepEnd& end) {
  StepOutcome outcome;
  Reports reports{out};
  for (size_t i = 0; i < steps.size(); ++i) {
    const std::string tag = std::to_string(i);
    platform::Status status;
    bool complete = false;
    if (const auto* dirs = std::get_if<RefuseDirectoriesStep>(&steps[i])) {
      const StepReport* r = reports.find(tag + "dirs");
      complete = r != nullptr;
      status = dirsResult(*dirs, r, end, out.rest);
    } else if (std::holds_alternative<BackupStep>(steps[i])) {
      const StepReport* copied = reports.find(tag + "b");
      const StepReport* exists = reports.find(tag + "e");
      complete = copied != nullptr && (copied->status == 0 || exists != nullptr);
      status = backupResult(copied, exists, end, out.rest);
    } else {
      const auto& place = std::get<PlaceStep>(steps[i]);
      const StepReport* made = reports.find(tag + "d");
      const StepReport* moved = reports.find(tag + "m");
      complete = moved != nullptr || (made != nullptr && made->status != 0);
      status = placeResult(place, made, moved, end, out.rest);
    }
    outcome.statuses.push_back(status);
    if (!complete) outcome.cut_short = true;
    if (!status) break;
  }
  return outcome;
}

}  // namespace internal
