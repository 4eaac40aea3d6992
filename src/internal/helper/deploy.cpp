/*
 * Puts a domain's three certificate files on the server through one remote script, one operation
 * per public step. runOp runs each operation and turns its output into a report, an error, or
 * both. Stage or Preview goes first: both call inspect, which reads and hashes the local contents
 * and fills inspection_ and replace_. Switch and the ownership it computes read inspection_, so
 * they need an inspect that succeeded. uploads_ and staged_ hold the remote names this object made
 * and has not handed over. Stage fills them, Switch empties staged_, and Discard (also run by the
 * destructor) removes what is left.
 */
#include "internal/helper/deploy.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "internal/helper/tls_check.h"
#include "platform/os.h"
#include "platform/text.h"

namespace internal {

namespace {

using platform::Error;
using platform::Errorf;
using platform::Fail;

// Lookup compares each name exactly against the lowercased query, so "apache" finds the entry
// whose test and service are "httpd".
constexpr WebServer kWebServers[] = {
    {"httpd", "httpd", "httpd"},
    {"apache", "httpd", "httpd"},
    {"nginx", "nginx", "nginx"},
    {"apache2", "apache2", "apache2"},
};

// A name for this run's files that no other run shares: 8 hex digits.
std::string runName() {
  // The loop retries only when a signal interrupts the call. With no flags, getrandom waits until
  // the kernel's random pool is ready.
  uint32_t bits = 0;
  while (::getrandom(&bits, sizeof bits, 0) < 0 && errno == EINTR) {
  }
  // Zero-padded to eight digits: for example, 0x2a becomes "0000002a".
  return fmt::format("{:08x}", bits);
}

// Wall-clock nanoseconds since the epoch, given to tempUploadName together with the pid. The cast
// keeps the product in 64 bits: 1 s and 5 ns gives 1000000005.
int64_t unixNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// How long the script may take for a command that runs the web server's programs: each may run
// twice (the test, and again after an undo; systemctl, then service), and timeout(1) kills 5 s
// after its bound.
std::chrono::milliseconds commandLimit(int limit_seconds) {
  // Example: a 120 s limit gives 2 * (120 + 5) + 30 = 280 s.
  return std::chrono::seconds(2 * (limit_seconds + 5) + 30);
}

// One operation of the remote script as it ran: what it reported, and why it did not report to
// its end, if it did not.
struct OpRun {
  // Set whenever the output parsed, even when the script stopped before its end.
  std::optional<remote::Report> report;
  // Set only when the report is missing or not done. A partial report can come with it, and Switch
  // reads that report.
  std::optional<Error> cut;
};

// Runs one named operation and parses its standard output against that operation. A finished
// report is returned alone. Otherwise the error is picked in this order: a transport failure
// together with the server's stderr, then the parse error, then a report that ended early.
OpRun runOp(SSHClient& client, std::string_view op, const std::vector<std::string>& args,
            std::chrono::milliseconds limit = std::chrono::milliseconds::max()) {
  RemoteRun r = client.Run(remote::CommandLine(op, args), limit);
  OpRun result;
  auto report = remote::ParseReport(r.out, op);
  if (report) result.report = std::move(*report);
  // A report that reached its end wins, even if the transport reported a failure afterwards.
  if (result.report && result.report->done) return result;
  // Whatever the server wrote on its own (sudo refusing, say) tells why the script did not run.
  const std::string said = platform::EscapeControls(platform::TrimSpace(r.err));
  if (r.failure) {
    result.cut = Error(fmt::format("command failed: {}, output: {}", r.failure->message(), said), *r.failure);
  } else if (!report) {
    // The "{}" in the template receives the parse error's own message.
    result.cut = Wrapf(report.error(), "command failed: {}");
  } else {
    result.cut = Error("command failed: remote command ended without reporting the step's result");
  }
  return result;
}

// Step output comes from the server, so its control characters are escaped before it reaches a
// message.
std::string outputText(const remote::Step& step) { return platform::EscapeControls(step.output); }

}  // namespace

// Lowercasing first lets "NGINX" match. The pointer refers to the static table, so it stays valid
// for the whole program.
const WebServer* FindWebServer(std::string_view server_type) {
  const std::string name = platform::ToLower(server_type);
  for (const WebServer& server : kWebServers) {
    if (server.name == name) return &server;
  }
  return nullptr;
}

// Role kKeyRole is the key. A target that is not an existing file gets root:root with 0600 or
// 0644. An existing file keeps its gid, and its mode is masked. Example: a key with 04644 becomes
// 04644 & 0770 = 0640, while a certificate with 0644 stays 0644.
Ownership NewFileOwnership(size_t role, const remote::TargetState& old, unsigned ssh_uid) {
  const bool key = role == kKeyRole;
  if (old.kind != remote::TargetState::Kind::kFile) return {0, 0, key ? 0600u : 0644u};
  // The SSH user could rewrite a live file it owned without sudo.
  const unsigned uid = old.uid == ssh_uid && ssh_uid != 0 ? 0 : old.uid;
  return {uid, old.gid, old.mode & (key ? 0770u : 0777u)};
}

// Builds the same wording as a failed command, so script steps and transport failures read alike.
Error StepError(const remote::Step& step) {
  return Error(fmt::format("command failed: Process exited with status {}, output: {}", step.status,
                           outputText(step)));
}

// All targets share one random run name and one stem made from the pid and the time. names_
// follows remote's order, and the code uses that index as the role: 0 CA, 1 cert, 2 key.
Deployment::Deployment(SSHClient& client, const RemoteFileSet& remote, const LocalCertificateFiles& local,
                       std::optional<std::array<std::string, 3>> contents)
    : client_(client), local_(local), given_(std::move(contents)) {
  const std::string run = runName();
  const std::string stem = tempUploadName(::getpid(), unixNanos());
  for (const std::string& path : remote) names_.push_back(remote::NameTarget(path, run, stem));
}

// Removing leftovers in the destructor means every exit path from a deployment cleans up its
// temporaries.
Deployment::~Deployment() { Discard(); }

std::string Deployment::PathList() const {
  std::string out;
  // Joins with ", ". With no targets the result is empty.
  for (const remote::TargetNames& n : names_) out += (out.empty() ? "" : ", ") + n.path;
  return out;
}

// Given contents take precedence, and then no local file is read. Otherwise ca, cert and key are
// read in that order, each capped at kMaxCertificateFileBytes. sums_ and contents_ stay aligned
// with names_ by role.
platform::Status Deployment::readLocal() {
  if (given_) {
    for (const std::string& data : *given_) {
      sums_.push_back(Sha256Hex(data));
      contents_.push_back(data);
    }
    return {};
  }
  for (const std::string* path : {&local_.ca, &local_.cert, &local_.key}) {
    auto data = platform::ReadRegularFile(*path, kMaxCertificateFileBytes);
    if (!data) {
      // A missing file gets its own message. Every other read error carries the platform's
      // message.
      if (data.error().isNotExist()) return Fail(Errorf("local file {} does not exist", *path));
      return Fail(Errorf("error checking file {}: {}", *path, data.error().message()));
    }
    sums_.push_back(Sha256Hex(*data));
    contents_.push_back(std::move(*data));
  }
  return {};
}

// The local sums must exist before the remote answer arrives, because replace_ compares against
// them. clean asks the script to delete leftovers rather than only list them.
platform::Status Deployment::inspect(bool clean) {
  if (auto s = readLocal(); !s) return s;
  OpRun inspected = runOp(client_, "inspect", remote::InspectArgs(names_, clean));
  if (inspected.cut) return Fail(Wrapf(*inspected.cut, "failed to check remote paths: {}"));
  // The answer must describe exactly names_.size() targets. The loop below indexes targets by
  // role.
  auto inspection = remote::ReadInspect(*inspected.report, names_.size());
  if (!inspection) return Fail(Wrapf(inspection.error(), "failed to check remote paths: {}"));
  inspection_ = std::move(*inspection);
  using Kind = remote::TargetState::Kind;
  // Stops at the first target that is a directory, another non-file, or unreadable. Each missing
  // or regular file adds its entry to replace_.
  for (size_t i = 0; i < names_.size(); ++i) {
    const remote::TargetState& t = inspection_->targets[i];
    switch (t.kind) {
      case Kind::kDirectory:
        return Fail(Errorf("remote path {} is a directory", names_[i].path));
      case Kind::kOther:
        return Fail(Errorf("remote path {} is not a regular file", names_[i].path));
      case Kind::kUnreadable:
        return Fail(Errorf("failed to check remote paths: cannot read {}: {}", names_[i].path,
                           platform::EscapeControls(t.why)));
      case Kind::kMissing:
      case Kind::kFile:
        break;
    }
    // Skipped only when an existing file already has the local hash. A missing target, or a file
    // whose hash differs, is uploaded.
    replace_.push_back(!(t.kind == Kind::kFile && t.sum == sums_[i]));
  }
  return {};
}

platform::Result<std::vector<Deployment::FilePlan>> Deployment::Preview() {
  // Runs inspect(false), so leftovers are counted but not removed.
  if (auto s = inspect(false); !s) return Fail(s.error());
  std::vector<FilePlan> plan;
  for (size_t i = 0; i < names_.size(); ++i) {
    const remote::TargetState& t = inspection_->targets[i];
    plan.push_back({
        .path = names_[i].path,
        .change = !replace_[i]                                 ? FilePlan::Change::kCurrent
                  : t.kind == remote::TargetState::Kind::kFile ? FilePlan::Change::kReplaced
                                                               : FilePlan::Change::kNew,
        .leftovers = t.leftovers.size(),
    });
  }
  return plan;
}

platform::Status Deployment::Stage() {
  if (auto s = inspect(true); !s) return s;
  // The local paths are used only in messages and are indexed by role, like names_.
  const std::string locals[] = {local_.ca, local_.cert, local_.key};
  using Kind = remote::TargetState::Kind;
  std::vector<std::string> removed;
  for (const remote::TargetState& t : inspection_->targets) {
    // inspect(true) already removed these files. They are escaped before printing because the
    // names come from the server.
    for (const std::string& f : t.leftovers) removed.push_back(platform::EscapeControls(f));
  }
  if (!removed.empty()) {
    fmt::print("Removed {} {} that an interrupted deployment left behind: {}\n", removed.size(),
               removed.size() == 1 ? "file" : "files", fmt::join(removed, ", "));
  }

  // Only the targets that will be replaced get an upload name, in role order, so handles lines up
  // with wanted and not with names_.
  std::vector<std::string> wanted;
  for (size_t i = 0; i < names_.size(); ++i) {
    if (replace_[i]) wanted.push_back(names_[i].upload);
  }
  // Every name asked for counts as made until it is staged: an answer cut short by a signal or a
  // lost connection leaves it unknown.
  uploads_ = wanted;
  std::vector<platform::Result<std::string>> handles = client_.CreateTemps(wanted);
  // After a signal or a lost connection, uploads_ keeps every wanted name so that Discard tries
  // them all.
  if (!SSHClient::Interrupted() && !client_.Lost()) {
    // Every answer came: a name the server refused was never ours.
    uploads_.clear();
    for (size_t i = 0; i < wanted.size(); ++i) {
      if (handles[i]) uploads_.push_back(wanted[i]);
    }
  }
  // next advances only for replaced targets. With replace_ {false, true, true}, handles[0] serves
  // the cert and handles[1] the key.
  size_t next = 0;
  for (size_t i = 0; i < names_.size(); ++i) {
    const remote::TargetNames& n = names_[i];
    if (!replace_[i]) {
      fmt::print("Leaving {} as it is: it already holds {}\n", n.path, locals[i]);
      continue;
    }
    const remote::TargetState& t = inspection_->targets[i];
    fmt::print("Backing up {}...\n", n.path);
    if (t.kind == Kind::kMissing) {
      // A first deployment has nothing to back up; that does not stop it.
      fmt::print("Warning: Could not backup {} (file might not exist): failed to backup file: {} does not exist\n",
                 n.path, n.path);
    }
    fmt::print("Uploading {} to {}...\n", locals[i], n.path);
    const platform::Result<std::string>& handle = handles[next++];
    // A refused name stops Stage. uploads_ already lists the names that do exist, for Discard.
    if (!handle) return Fail(Wrapf(handle.error(), "failed to upload {}: {}", locals[i]));
    if (auto s = client_.FillTemp(n.upload, *handle, contents_[i]); !s) {
      return Fail(Wrapf(s.error(), "failed to upload {}: {}", locals[i]));
    }
  }

  // Every target is listed, including the unchanged ones, with its replace flag.
  std::vector<remote::StageTarget> stage;
  for (size_t i = 0; i < names_.size(); ++i) {
    const remote::TargetState& t = inspection_->targets[i];
    // A backup that holds the file already is kept as it is: a retry must not push the last
    // working generation out.
    const bool backup = replace_[i] && t.kind == Kind::kFile && t.backup_sum != t.sum;
    stage.push_back({&names_[i], replace_[i], sums_[i], backup});
    // Each staged name is recorded before the command runs, so Discard can remove it even if no
    // answer comes.
    if (replace_[i]) staged_.push_back(names_[i].staged);
  }
  OpRun staged = runOp(client_, "stage", remote::StageArgs(stage));
  // Without a report, the error that cut the run becomes the result's error.
  auto result = staged.report ? remote::ReadStage(*staged.report, names_.size())
                              : platform::Result<remote::StageResult>(Fail(*staged.cut));
  // Once the script has staged or discarded, the /tmp uploads have been moved or removed, so they
  // are no longer tracked.
  if (result && (result->staged || result->discarded)) uploads_.clear();
  if (result && result->discarded) staged_.clear();
  // The error is checked only after the bookkeeping above, so a partial report still updates
  // uploads_ and staged_.
  if (staged.cut) return Fail(Wrapf(*staged.cut, "failed to stage the files beside their targets: {}"));
  if (!result) return Fail(Wrapf(result.error(), "failed to stage the files beside their targets: {}"));
  using Failed = remote::StageResult::Failed;
  // Index of the target whose step failed. It picks both the local path and the remote path for
  // the message.
  const size_t f = result->target;
  switch (result->failed) {
    case Failed::kNothing:
      break;
    case Failed::kMkdir:
      return Fail(Errorf("failed to upload {}: failed to create remote directory: {}", locals[f],
                         StepError(result->step).message()));
    case Failed::kStage:
      return Fail(Errorf("failed to upload {}: failed to move file to final location: {}", locals[f],
                         StepError(result->step).message()));
    case Failed::kVerify:
      return Fail(Errorf("failed to upload {}: failed to move file to final location: its content changed on the way",
                         locals[f]));
    case Failed::kBackup:
      return Fail(Errorf("failed to back up existing {}: failed to backup file: {}", names_[f].path,
                         StepError(result->step).message()));
  }
  // A report with no failed step that still staged nothing is an error too.
  if (!result->staged) return Fail(Error("failed to stage the files beside their targets: nothing was staged"));
  return {};
}

SwitchOutcome Deployment::Switch(std::string_view test, int limit_seconds) {
  SwitchOutcome outcome;
  const std::string locals[] = {local_.ca, local_.cert, local_.key};
  std::vector<remote::SwitchTarget> targets;
  for (size_t i = 0; i < names_.size(); ++i) {
    const remote::TargetState& t = inspection_->targets[i];
    // Ownership is worked out per role from what inspect saw, including ssh_uid.
    const Ownership own = NewFileOwnership(i, t, inspection_->ssh_uid);
    targets.push_back({&names_[i], replace_[i], t.kind == remote::TargetState::Kind::kFile, own.uid, own.gid,
                       own.mode});
  }
  // Without a test, the switch runs unbounded. With one, it is bounded by commandLimit, which
  // covers a test, an undo and a retest.
  OpRun ran = runOp(client_, "switch", remote::SwitchArgs(targets, test, limit_seconds),
                    test == "none" ? std::chrono::milliseconds::max() : commandLimit(limit_seconds));
  // Once the command has started it removes what was staged itself, whatever happens to us.
  staged_.clear();
  using Result = SwitchOutcome::Result;
  // With no report at all, there is no telling what the script did, so the result is unknown.
  if (!ran.report) {
    outcome.result = Result::kUnknown;
    outcome.error = ran.cut;
    return outcome;
  }
  auto result = remote::ReadSwitch(*ran.report, names_.size());
  if (!result) {
    outcome.result = Result::kUnknown;
    outcome.error = Wrapf(result.error(), "the server's answer to the switch cannot be read: {}");
    return outcome;
  }
  outcome.test = result->test;
  outcome.retest = result->retest;
  outcome.restore = result->restored;
  // The restore counts as failed only when it ran and its status was nonzero.
  const bool restore_failed = result->restored && result->restored->status != 0;
  // not_ready and failed both name the role index that stopped the switch. not_ready is checked
  // first.
  if (result->not_ready || result->failed) {
    const size_t f = result->not_ready ? *result->not_ready : *result->failed;
    Error failed = Errorf("failed to upload {}: failed to move file to final location: {}", locals[f],
                          StepError(result->step).message());
    // The result is kUnchanged if the stop came before anything was replaced, or if the old files
    // were put back successfully. Otherwise either set may be live.
    if (result->not_ready || (result->restored && !restore_failed)) {
      outcome.result = Result::kUnchanged;
      outcome.error = std::move(failed);
    } else {
      outcome.result = Result::kUnknown;
      outcome.error = Error(fmt::format("{}; putting the previous files back failed too: {}", failed.message(),
                                        result->restored ? StepError(*result->restored).message()
                                                         : std::string("the server did not say")));
    }
    return outcome;
  }
  if (result->switched && (test == "none" || (result->test && !result->restored))) {
    // A test that passed, or none asked for: the new set stays, also should the answer have been
    // cut short after the verdict.
    outcome.result = Result::kSwitched;
    return outcome;
  }
  // kRestored needs a switch, a restore that succeeded and a retest result, which RunDeployment
  // dereferences.
  if (result->switched && result->restored && result->retest && !restore_failed) {
    outcome.result = Result::kRestored;
    return outcome;
  }
  // Every other combination ends here, with the restore's failure taking precedence over the
  // transport error.
  outcome.result = Result::kUnknown;
  if (restore_failed) {
    outcome.error = Errorf("putting the previous files back after the failed test failed: {}",
                           StepError(*result->restored).message());
  } else {
    outcome.error = ran.cut.value_or(Error("the switch ended without saying how"));
  }
  return outcome;
}

platform::Status Deployment::Reload(std::string_view service, int limit_seconds) {
  // The reload is bounded like a test, since it may try systemctl and then service.
  OpRun ran = runOp(client_, "reload", remote::ReloadArgs(service, limit_seconds), commandLimit(limit_seconds));
  if (ran.cut) return Fail(Wrapf(*ran.cut, "failed to reload service: {}"));
  auto step = remote::ReadReload(*ran.report);
  if (!step) return Fail(Wrapf(step.error(), "failed to reload service: {}"));
  if (step->status != 0) {
    // The message spans two lines, "...\nOutput: ...", and RunDeployment splits it at the newline.
    return Fail(Errorf("failed to reload service: {}\nOutput: {}", remote::Describe(*step, limit_seconds),
                       outputText(*step)));
  }
  // The output is the server's; it may not drive the terminal.
  fmt::print("Service reloaded successfully: {}\n", platform::EscapeControls(platform::TrimSpace(step->output)));
  return {};
}

void Deployment::Discard() {
  // Nothing is sent on a lost connection, and nothing is sent when nothing is tracked.
  if (client_.Lost() || (staged_.empty() && uploads_.empty())) return;
  client_.StartCleanup();
  if (!staged_.empty()) {
    // Root's files beside the targets, and the uploads that may have moved there or not.
    std::vector<std::string> paths = staged_;
    paths.insert(paths.end(), uploads_.begin(), uploads_.end());
    if (OpRun ran = runOp(client_, "discard", paths); !ran.cut) uploads_.clear();
    staged_.clear();
  }
  // Uploads still listed are removed from /tmp directly.
  if (!uploads_.empty()) client_.RemoveTemps(uploads_);
  // Both lists end empty, so a second call, such as the destructor's after an explicit Discard,
  // sends nothing.
  uploads_.clear();
}

}  // namespace internal
