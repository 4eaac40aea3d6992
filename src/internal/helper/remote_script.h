// The remote side of a deployment: one fixed shell script (remote_script.sh) that keyferry runs
// on the server as root, one operation per command, and the reading of what it reports. Nothing
// here touches the network; deploy.cpp runs the operations over an SSHClient.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace internal::remote {

// The script's text.
std::string_view Script();

// The command line that runs operation `op` of the script as root, with `args` as its arguments:
// sudo -n /bin/sh -c '<script>' keyferry OP 'ARG'... Each argument is quoted exactly once.
std::string CommandLine(std::string_view op, const std::vector<std::string>& args);

// The names one run gives a target path (in "/" form) and the files it makes for it.
struct TargetNames {
  std::string path;
  std::string dir;       // the parent directory
  std::string hash;      // 16 hex digits of the path's SHA-256: every name below carries it
  std::string backup;    // path + ".backup", shortened so that ".backup.2" still fits a name
  std::string staged;    // the new file beside the target
  std::string old;       // the old file, kept until the switch is settled
  std::string bakstage;  // a backup on its way
  std::string upload;    // the SFTP upload in /tmp
};
// `run` tells this run's names apart from another's; `upload_stem` is "/tmp/temp_cert_PID_NS".
TargetNames NameTarget(std::string_view path, std::string_view run, std::string_view upload_stem);

// The backup name of a target name: "<name>.backup", or for a name so long that
// "<name>.backup.2" would pass 255 bytes, the name cut short on a character boundary and marked
// with a hash ("<start>~<8 hex>.backup").
std::string BackupName(std::string_view name);

// The words a record of the script can start with; "done" ends a report and is no record.
enum class Word {
  kUser, kTarget, kBackup, kRemoved, kLeftover,              // inspect
  kMkdir, kStage, kVerify, kStaged, kDiscarded,              // stage (backup as in inspect)
  kReady, kSwitch, kRestored, kSwitched, kTest, kRetest,     // switch
  kReload,                                                    // reload
};

struct Record {
  Word word;
  std::vector<std::string> args;  // the words after the first
  std::string text;               // its "| " lines, joined by line feeds
};

struct Report {
  std::vector<Record> records;
  bool done = false;  // the operation ran to its end
};

// The records of an operation's standard output. Whatever precedes the header line (a login
// script may print) is skipped; after it, a line that is no record fails the whole report.
platform::Result<Report> ParseReport(std::string_view out, std::string_view op);

// A command the script ran, as it reported it.
struct Step {
  int status = 0;
  std::string output;
};

// --- inspect CLEAN (I PATH DIR HASH BACKUP)...

std::vector<std::string> InspectArgs(const std::vector<TargetNames>& targets, bool clean);

struct TargetState {
  enum class Kind { kMissing, kFile, kDirectory, kOther, kUnreadable };
  Kind kind = Kind::kMissing;
  bool parent_exists = false;
  unsigned uid = 0, gid = 0, mode = 0;  // kFile
  std::string sum;                      // kFile: SHA-256, lower-case hex
  std::string backup_sum;               // of PATH.backup; empty when there is none
  std::string why;                      // kUnreadable
  std::vector<std::string> leftovers;   // files earlier runs left behind (removed when cleaning)
};
struct Inspection {
  unsigned ssh_uid = 0;  // the SSH user, as root sees it
  std::vector<TargetState> targets;
};
// One state per target, in order; fails on a report that does not give each exactly once.
platform::Result<Inspection> ReadInspect(const Report& report, size_t targets);

// --- stage (I PATH DIR UPLOAD STAGED SUM BACKUP BAKSTAGE DOBACKUP)...

struct StageTarget {
  const TargetNames* names;
  bool upload = false;       // false: the target already holds the new content
  std::string sum;           // of the upload
  bool backup = false;       // copy the target to its backup first
};
std::vector<std::string> StageArgs(const std::vector<StageTarget>& targets);

struct StageResult {
  enum class Failed { kNothing, kMkdir, kStage, kVerify, kBackup };
  Failed failed = Failed::kNothing;
  size_t target = 0;  // the failed one
  Step step;          // its command
  bool staged = false;
  bool discarded = false;
};
platform::Result<StageResult> ReadStage(const Report& report, size_t targets);

// --- switch TEST LIMIT (I PATH STAGED OLD EXISTED OWNER GROUP MODE)...

struct SwitchTarget {
  const TargetNames* names;
  bool replace = false;   // false: the target stays as it is
  bool existed = false;
  unsigned uid = 0, gid = 0, mode = 0;  // what the new file gets
};
// `test`: "httpd", "nginx", "apache2", or "none".
std::vector<std::string> SwitchArgs(const std::vector<SwitchTarget>& targets, std::string_view test,
                                    int limit_seconds);

struct SwitchResult {
  std::optional<size_t> not_ready;     // its owner or mode could not be set: nothing switched
  std::optional<size_t> failed;        // its rename failed: the others were undone
  Step step;                           // the failing command of either
  std::optional<Step> restored;        // the undo, after a failed rename or test
  bool switched = false;
  std::optional<Step> test, retest;
};
platform::Result<SwitchResult> ReadSwitch(const Report& report, size_t targets);

// --- reload SERVICE LIMIT

std::vector<std::string> ReloadArgs(std::string_view service, int limit_seconds);
platform::Result<Step> ReadReload(const Report& report);

// --- discard PATH...

platform::Result<std::vector<std::string>> ReadDiscard(const Report& report);

// True for the status timeout(1) gives a command it ended.
bool TimedOut(int status);
// "command timed out after N s" or "command failed: Process exited with status N".
std::string Describe(const Step& step, int limit_seconds);
// The script's verdict on a configuration test: a zero status, or output that says the syntax is
// fine (some test programs report a good configuration with a non-zero status).
bool TestPassed(const Step& test);

}  // namespace internal::remote
