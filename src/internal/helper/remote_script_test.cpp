/*
 * Tests the remote script helpers at two levels: pure checks of naming, quoting and report
 * parsing, and runs of the real script through /bin/sh on local temporary directories. The
 * ScriptRun fixture puts its own bin directory first in PATH. There, a sudo that only drops -n and
 * execs lets the script run as the current user. FailFor and Pause replace single tools with
 * wrappers there, to inject failures or to hold the script inside a step. Each script test
 * prepares files under the fixture's srv directory and checks both the parsed report and what is
 * left on disk.
 */
#include "internal/helper/remote_script.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/harness.h"
#include "support/small_fs.h"

namespace internal::remote {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing_support::DirNames;
using testing_support::FileMode;
using testing_support::PathExists;
using testing_support::ReadFileOr;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(RemoteScript, ReadsTheSameInEveryLoginShellAndQuotesEveryPathOnce) {
  const std::string_view script = Script();
  // Some login shells read a backslash inside single quotes; the command line holds the script
  // there.
  EXPECT_EQ(script.find('\\'), std::string_view::npos);
  // Every file tool gets "--" before its operands, so a path beginning with "-" is never an option.
  const std::string start = R"((^ *|[;&|(] *|\brun +))";
  // tool finds any call of the listed commands at the start of a line, after a separator or after
  // "run "; guarded additionally requires optional flags and then "--" before the operands.
  const std::regex tool(start + "(cp|mv|rm|mkdir|ln|chown|chmod) ");
  const std::regex guarded(start + "(cp|mv|rm|mkdir|ln|chown|chmod)( -[a-zA-Z]+)* -- ");
  size_t calls = 0;
  for (const std::string& line : testing_support::SplitLines(script)) {
    if (!std::regex_search(line, tool)) continue;
    ++calls;
    EXPECT_TRUE(std::regex_search(line, guarded)) << line;
  }
  // More than ten matches shows that the pattern really finds the script's file operations, so the
  // loop cannot pass by matching nothing.
  EXPECT_GT(calls, 10u);
  // The script text starts with "set -u" inside single quotes. The apostrophe in the argument is
  // closed, quoted with double quotes and reopened.
  EXPECT_THAT(CommandLine("inspect", {"1", "/etc/it's here"}),
              testing::StartsWith("sudo -n /bin/sh -c 'set -u\n"));
  EXPECT_THAT(CommandLine("inspect", {"1", "/etc/it's here"}),
              testing::EndsWith(" keyferry inspect '1' '/etc/it'\"'\"'s here'"));
}

TEST(NameTarget, GivesEveryFileOfARunItsOwnShortNameBesideTheTarget) {
  // Backslashes in the input become slashes in every derived name.
  TargetNames t = NameTarget("\\etc\\ssl\\shop.crt", "0a1b2c3d", "/tmp/temp_cert_7_42");
  EXPECT_EQ(t.path, "/etc/ssl/shop.crt");
  EXPECT_EQ(t.dir, "/etc/ssl");
  EXPECT_EQ(t.backup, "/etc/ssl/shop.crt.backup");
  // The hash is checked by length only; the expected names below are built from it.
  ASSERT_EQ(t.hash.size(), 16u);
  EXPECT_EQ(t.staged, "/etc/ssl/.keyferry-" + t.hash + "-0a1b2c3d-new");
  EXPECT_EQ(t.old, "/etc/ssl/.keyferry-" + t.hash + "-0a1b2c3d-old");
  EXPECT_EQ(t.bakstage, "/etc/ssl/.keyferry-" + t.hash + "-0a1b2c3d-bak");
  EXPECT_EQ(t.upload, "/tmp/temp_cert_7_42-" + t.hash);
  // Another path, another hash; the same path in another run, the same hash.
  EXPECT_NE(NameTarget("/etc/ssl/shop.key", "0a1b2c3d", "").hash, t.hash);
  // The same path with another run id keeps its hash, so between runs only the run part of the
  // hidden names differs.
  EXPECT_EQ(NameTarget("/etc/ssl/shop.crt", "ffffffff", "").hash, t.hash);

  // A bare name starting with '-' takes the no-slash branch: dir is "." and the names carry no
  // prefix.
  TargetNames relative = NameTarget("-shop.key", "r", "u");
  EXPECT_EQ(relative.dir, ".");
  EXPECT_EQ(relative.staged, ".keyferry-" + relative.hash + "-r-new");
  EXPECT_EQ(relative.backup, "-shop.key.backup");
}

TEST(BackupName, FitsAFileNameWithRoomForTheOlderGenerations) {
  EXPECT_EQ(BackupName("site.crt"), "site.crt.backup");
  // 246 bytes plus ".backup.2" (9 bytes) is exactly 255, the longest name kept whole.
  const std::string fits(246, 'a');  // "<name>.backup.2" is 255 bytes
  EXPECT_EQ(BackupName(fits), fits + ".backup");
  // Names of 247 and 255 bytes both take the shortened form. The size check leaves 2 bytes for
  // ".2", and the first 100 bytes must survive the cut.
  for (const std::string& name : {std::string(247, 'a'), std::string(255, 'b')}) {
    SCOPED_TRACE(name.size());
    const std::string backup = BackupName(name);
    EXPECT_LE(backup.size() + 2, 255u);
    EXPECT_TRUE(backup.ends_with(".backup"));
    EXPECT_EQ(backup.substr(0, 100), name.substr(0, 100));
  }
  // Cut short on a character boundary, and two long names that start alike stay apart.
  const std::string wide = std::string(236, 'w') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
  // 236 ASCII bytes followed by six two-byte sequences: a cut at 237 would fall inside the first
  // sequence, so only the 236 ASCII bytes remain before "~".
  const std::string cut = BackupName(wide);
  EXPECT_EQ(cut.substr(0, 237), std::string(236, 'w') + "~");
  // Two 251-byte names that differ only in their last byte lose that byte to the cut and are kept
  // apart by the hash.
  EXPECT_NE(BackupName(std::string(250, 'z') + "1"), BackupName(std::string(250, 'z') + "2"));
}

TEST(ParseReport, TakesOnlyTheScriptsOwnLines) {
  // The greeting before the header is skipped, and the two "| " lines join onto the stage record
  // with a line feed.
  auto report = ParseReport(
      "Welcome to web1\nkeyferry-remote 1 stage\nstage 0 1\n| mv: cannot move\n| second line\nverify 1 ok\ndone\n",
      "stage");
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_TRUE(report->done);
  ASSERT_EQ(report->records.size(), 2u);
  EXPECT_EQ(report->records[0].word, Word::kStage);
  EXPECT_THAT(report->records[0].args, ElementsAre("0", "1"));
  EXPECT_EQ(report->records[0].text, "mv: cannot move\nsecond line");
  EXPECT_EQ(report->records[1].word, Word::kVerify);

  // Cut short: what came is kept, and it is not done.
  report = ParseReport("keyferry-remote 1 switch\nready 0 0\n", "switch");
  ASSERT_TRUE(report.has_value());
  EXPECT_FALSE(report->done);
  EXPECT_EQ(report->records.size(), 1u);

  struct Bad {
    std::string out, want;
  };
  // Covers empty output, records without a header, a header of another operation, text before any
  // record, doubled and trailing spaces, an unknown word, and a record after done.
  const Bad bad[] = {
      {"", "the remote command reported nothing"},
      {"stage 0 0\ndone\n", "the remote command reported no result"},
      {"keyferry-remote 1 inspect\ndone\n", "the remote command reported no result"},  // another operation
      {"keyferry-remote 1 stage\n| text first\n", "unexpected report: \"| text first\""},
      {"keyferry-remote 1 stage\nstaged  twice\n", "unexpected report: \"staged  twice\""},
      {"keyferry-remote 1 stage\nstaged \n", "unexpected report: \"staged \""},
      {"keyferry-remote 1 stage\nrm -rf /\n", "unexpected report: \"rm -rf /\""},
      {"keyferry-remote 1 stage\ndone\nstaged\n", "unexpected report: \"staged\""},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.out);
    auto r = ParseReport(b.out, "stage");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), b.want);
  }
}

TEST(ReadReports, RefuseRecordsOutOfPlaceAndNumbersOutOfRange) {
  // Wraps a body in its header and "done"; the result is dereferenced unchecked because every body
  // here parses.
  auto parse = [](const std::string& op, const std::string& body) {
    return *ParseReport("keyferry-remote 1 " + op + "\n" + body + "done\n", op);
  };
  // In order: a checksum that is not 64 hex digits, a target index equal to the target count, and
  // a target without its backup record.
  EXPECT_FALSE(ReadInspect(parse("inspect", "user 0\ntarget 0 file 1 0 0 644 abc\nbackup 0 -\n"), 1));
  EXPECT_FALSE(ReadInspect(parse("inspect", "user 0\ntarget 1 missing 1 - - - -\nbackup 1 -\n"), 1));
  EXPECT_FALSE(ReadInspect(parse("inspect", "user 0\ntarget 0 missing 1 - - - -\n"), 1));  // no backup record
  // A stage word inside an inspect report fails even with zero targets.
  EXPECT_FALSE(ReadInspect(parse("inspect", "user 0\nstaged\n"), 0));
  // The group is 33 and the mode "640" reads as octal 0640; the removed record's path comes from
  // its "| " line.
  auto inspected = ReadInspect(parse("inspect", "user 1000\ntarget 0 file 0 0 33 640 " + std::string(64, 'a') +
                                                    "\nbackup 0 -\nremoved 0\n| /tmp/temp_cert_1_2-x\n"),
                               1);
  ASSERT_TRUE(inspected.has_value()) << inspected.error().message();
  EXPECT_EQ(inspected->ssh_uid, 1000u);
  EXPECT_EQ(inspected->targets[0].gid, 33u);
  EXPECT_EQ(inspected->targets[0].mode, 0640u);
  EXPECT_THAT(inspected->targets[0].leftovers, ElementsAre("/tmp/temp_cert_1_2-x"));

  // In order: status 256 is out of range, index 3 is beyond one target, reload does not belong in
  // switch, a reload report needs a reload record, and discard rejects target records.
  EXPECT_FALSE(ReadStage(parse("stage", "stage 0 256\n"), 1));
  EXPECT_FALSE(ReadStage(parse("stage", "stage 3 0\n"), 1));
  EXPECT_FALSE(ReadSwitch(parse("switch", "reload 0\n"), 1));
  EXPECT_FALSE(ReadReload(parse("reload", "")));
  EXPECT_FALSE(ReadDiscard(parse("discard", "target 0 file\n")));
}

// --- The script itself, run here with a sudo that only passes the command on.

class ScriptRun : public ::testing::Test {
 protected:
  // Tools written to bin_ shadow the system ones, because run() puts bin_ first in PATH.
  void SetUp() override {
    bin_ = dir_ / "bin";
    root_ = dir_ / "srv";
    testing_support::MakeDirs(bin_);
    testing_support::MakeDirs(root_ + "/ssl");
    // The fake sudo drops -n, sets SUDO_UID to the caller's own uid and execs the rest, so the
    // script runs unprivileged as the test user.
    WriteFile(bin_ + "/sudo",
              "#!/bin/sh\n[ \"$1\" = -n ] && shift\nSUDO_UID=$(id -u) exec \"$@\"\n", 0755);
  }

  // Makes `name` fail (status 1, with a message) when its last argument is `path`, and behave as
  // the real one otherwise.
  void FailFor(const std::string& name, const std::string& path) {
    // `for last; do :; done` walks the positional parameters and leaves the final one in `last`. A
    // match prints the injected message to stderr and exits 1; any other call goes to the /usr/bin
    // tool of the same name. The path is pasted inside single quotes, so it must not contain one.
    WriteFile(bin_ + "/" + name,
              "#!/bin/sh\nfor last; do :; done\nif [ \"$last\" = '" + path + "' ]; then echo \"" + name +
                  ": injected failure\" >&2; exit 1; fi\nexec /usr/bin/" + name + " \"$@\"\n",
              0755);
  }
  // Makes `name` wait for the file `go` before it does its work, having created `arrived`.
  void Pause(const std::string& name, const std::string& arrived, const std::string& go) {
    // The wrapper creates `arrived` on every call and polls every 20 ms until `go` exists, then
    // runs the real tool, so a test can act while the script is inside that call.
    WriteFile(bin_ + "/" + name,
              "#!/bin/sh\n: > '" + arrived + "'\nwhile [ ! -e '" + go + "' ]; do sleep 0.02; done\nexec /usr/bin/" +
                  name + " \"$@\"\n",
              0755);
  }

  // Runs the full CommandLine through /bin/sh with PATH as the only environment variable; output
  // that fails to parse records a test failure and yields an empty Report.
  Report run(const std::string& op, const std::vector<std::string>& args) {
    testing_support::RunOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", CommandLine(op, args)};
    o.env = {{"PATH", bin_ + ":/usr/bin:/bin"}};
    testing_support::RunResult r = testing_support::Run(o);
    auto report = ParseReport(r.out, op);
    EXPECT_TRUE(report.has_value()) << r.out << r.err;
    return report.value_or(Report{});
  }

  // A target under the server root with the names of run `run`, whose upload already holds
  // `content` (as SFTP leaves it: 0600).
  TargetNames target(const std::string& rel, const std::string& run, const std::string& content = "") {
    // Uploads go under dir_/tmp, with a stem that ends in the run id.
    TargetNames t = NameTarget(root_ + "/" + rel, run, dir_ / ("tmp/temp_cert_1_" + run));
    if (!content.empty()) {
      testing_support::MakeDirs(dir_ / "tmp");
      // Empty content writes no upload, for targets that only need their names.
      WriteFile(t.upload, content, 0600);
    }
    return t;
  }

  static std::string sum(const std::string& content) {
    testing_support::RunOptions o;
    o.program = "/usr/bin/sha256sum";
    o.stdin_data = content;
    // sha256sum prints the hex digest first, so its first 64 characters are the checksum in the
    // form the script reports.
    return testing_support::Run(o).out.substr(0, 64);
  }

  TempDir dir_;
  std::string bin_, root_;
};

TEST_F(ScriptRun, InspectTellsKindsBackupsAndLeftovers) {
  WriteFile(root_ + "/ssl/site.crt", "old cert\n", 0640);
  WriteFile(root_ + "/ssl/site.crt.backup", "older cert\n");
  testing_support::MakeDirs(root_ + "/ssl/dir.crt");
  // A FIFO is neither a file nor a directory, so it should come back as kOther.
  ASSERT_EQ(::mkfifo((root_ + "/ssl/fifo.crt").c_str(), 0600), 0);
  TargetNames file = target("ssl/site.crt", "a");
  // The parent directory "absent" does not exist, which parent_exists has to report.
  TargetNames missing = target("absent/site.key", "a");
  TargetNames dir = target("ssl/dir.crt", "a");
  TargetNames fifo = target("ssl/fifo.crt", "a");
  // What a killed run left for the file.
  WriteFile(root_ + "/ssl/.keyferry-" + file.hash + "-dead-new", "x", 0600);

  // Targets go in as file, missing, dir, fifo, and the states come back indexed in the same order.
  auto states = ReadInspect(run("inspect", InspectArgs({file, missing, dir, fifo}, false)), 4);
  ASSERT_TRUE(states.has_value()) << states.error().message();
  using Kind = TargetState::Kind;
  const TargetState& f = states->targets[0];
  EXPECT_EQ(f.kind, Kind::kFile);
  EXPECT_EQ(f.mode, 0640u);
  // The owner is the test user, because the fake sudo runs the script without root.
  EXPECT_EQ(f.uid, ::getuid());
  EXPECT_EQ(f.sum, sum("old cert\n"));
  EXPECT_EQ(f.backup_sum, sum("older cert\n"));
  // The hidden file from run "dead" carries the same path hash, so it is listed as a leftover of
  // this target.
  EXPECT_THAT(f.leftovers, ElementsAre(root_ + "/ssl/.keyferry-" + file.hash + "-dead-new"));
  EXPECT_EQ(states->targets[1].kind, Kind::kMissing);
  EXPECT_FALSE(states->targets[1].parent_exists);
  EXPECT_EQ(states->targets[2].kind, Kind::kDirectory);
  EXPECT_EQ(states->targets[3].kind, Kind::kOther);
  // Only looked at so far; with CLEAN 1 it goes.
  EXPECT_TRUE(PathExists(f.leftovers[0]));
  // Only the file target is passed, this time with CLEAN true, and its leftover is removed.
  ReadInspect(run("inspect", InspectArgs({file}, true)), 1);
  EXPECT_FALSE(PathExists(f.leftovers[0]));
}

TEST_F(ScriptRun, StageDiscardsEverythingOnTheFirstFailure) {
  WriteFile(root_ + "/ssl/site.crt", "old cert\n");
  WriteFile(root_ + "/ssl/site.key", "old key\n", 0600);
  struct Row {
    std::string name;
    std::function<void(const TargetNames& crt, const TargetNames& key)> fault;
    StageResult::Failed failed;
    size_t target;
  };
  // Each row breaks the key, the second target, in a different way, and gives the Failed kind and
  // target index the report must name.
  const Row rows[] = {
      {"the key's upload is gone", [](const TargetNames&, const TargetNames& key) { ::unlink(key.upload.c_str()); },
       StageResult::Failed::kStage, 1},
      {"the key's upload changed on the way",
       [](const TargetNames&, const TargetNames& key) { WriteFile(key.upload, "tampered\n", 0600); },
       StageResult::Failed::kVerify, 1},
      {"the key's backup copy fails", [this](const TargetNames&, const TargetNames& key) { FailFor("cp", key.bakstage); },
       StageResult::Failed::kBackup, 1},
      {"the key's move fails", [this](const TargetNames&, const TargetNames& key) { FailFor("mv", key.staged); },
       StageResult::Failed::kStage, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ::unlink((bin_ + "/cp").c_str());
    ::unlink((bin_ + "/mv").c_str());
    // Uploads are written again for each row, and the previous row's cp and mv wrappers were
    // unlinked just before, so only this row's fault is active.
    TargetNames crt = target("ssl/site.crt", "b", "new cert\n");
    TargetNames key = target("ssl/site.key", "b", "new key\n");
    row.fault(crt, key);
    // Both targets upload and ask for a backup; the assertions below require that everything done
    // for the certificate was undone too.
    auto result = ReadStage(run("stage", StageArgs({{&crt, true, sum("new cert\n"), true},
                                                    {&key, true, sum("new key\n"), true}})),
                            2);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(result->failed, row.failed);
    EXPECT_EQ(result->target, row.target);
    EXPECT_TRUE(result->discarded);
    EXPECT_FALSE(result->staged);
    // The live files as they were, and neither uploads nor staged copies left.
    EXPECT_EQ(ReadFileOr(crt.path), "old cert\n");
    EXPECT_EQ(ReadFileOr(key.path), "old key\n");
    // An empty tmp means both uploads were removed, including the certificate's, which did not
    // fail.
    EXPECT_THAT(DirNames(dir_ / "tmp"), testing::IsEmpty());
    for (const std::string& n : DirNames(root_ + "/ssl")) EXPECT_FALSE(n.starts_with(".keyferry-")) << n;
  }
}

TEST_F(ScriptRun, StageOnAFullDiskLeavesTheOldFileAndItsBackup) {
  testing_support::SmallFileSystem full(root_ + "/full");
  // Mounting a small tmpfs needs root, so elsewhere the test is skipped.
  if (!full.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << full.error();
  WriteFile(root_ + "/full/site.key", "old key\n", 0600);
  WriteFile(root_ + "/full/site.key.backup", "older key\n", 0600);
  // Leaves no free space once the old file and its backup exist, so writing the 5000-byte staged
  // copy fails.
  full.FillLeaving(0);
  TargetNames key = target("full/site.key", "c", std::string(5000, 'k'));
  auto result = ReadStage(run("stage", StageArgs({{&key, true, sum(std::string(5000, 'k')), true}})), 1);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->failed, StageResult::Failed::kStage);
  // The failing command's stderr reaches the caller through the step output.
  EXPECT_THAT(result->step.output, HasSubstr("No space left on device"));
  EXPECT_EQ(ReadFileOr(key.path), "old key\n");
  EXPECT_EQ(ReadFileOr(key.backup), "older key\n");
  // Only the filler and the two old files remain: no staged copy, no backup stage and no rotated
  // generation.
  EXPECT_THAT(DirNames(root_ + "/full"), ElementsAre("filler", "site.key", "site.key.backup"));
  EXPECT_FALSE(PathExists(key.upload));
}

TEST_F(ScriptRun, StageKeepsTwoOlderBackupGenerations) {
  WriteFile(root_ + "/ssl/site.crt", "live\n", 0644);
  WriteFile(root_ + "/ssl/site.crt.backup", "one before\n");
  WriteFile(root_ + "/ssl/site.crt.backup.1", "two before\n");
  WriteFile(root_ + "/ssl/site.crt.backup.2", "three before\n");
  TargetNames crt = target("ssl/site.crt", "d", "new\n");
  auto result = ReadStage(run("stage", StageArgs({{&crt, true, sum("new\n"), true}})), 1);
  ASSERT_TRUE(result.has_value() && result->staged);
  EXPECT_EQ(ReadFileOr(crt.path), "live\n");  // staging changes nothing live
  // The live content becomes the backup, the old backup moves to .1, .1 moves to .2, and the
  // previous .2 is dropped.
  EXPECT_EQ(ReadFileOr(crt.backup), "live\n");
  EXPECT_EQ(ReadFileOr(crt.backup + ".1"), "one before\n");
  EXPECT_EQ(ReadFileOr(crt.backup + ".2"), "two before\n");
  // The staged copy is 0600 whatever the live file's mode (0644 here).
  EXPECT_EQ(FileMode(crt.staged), 0600u);
  EXPECT_EQ(ReadFileOr(crt.staged), "new\n");
}

TEST_F(ScriptRun, SwitchUndoesTheRenamesDoneWhenOneFails) {
  WriteFile(root_ + "/ssl/site.crt", "old cert\n");
  WriteFile(root_ + "/ssl/site.key", "old key\n", 0600);
  TargetNames crt = target("ssl/site.crt", "e", "new cert\n");
  TargetNames key = target("ssl/site.key", "e", "new key\n");
  TargetNames fresh = target("ssl/fresh.pem", "e", "new chain\n");
  // Stages without backups, in the order certificate, new file, key, so the key is index 2 in both
  // operations.
  ASSERT_TRUE(ReadStage(run("stage", StageArgs({{&crt, true, sum("new cert\n"), false},
                                                {&fresh, true, sum("new chain\n"), false},
                                                {&key, true, sum("new key\n"), false}})),
                        3)
                  ->staged);
  // The key's rename fails after the certificate and the new file are in place.
  FailFor("mv", key.path);
  // fresh has existed false: the switch creates it, so the undo has to remove it rather than
  // restore an old file.
  auto result = ReadSwitch(run("switch", SwitchArgs({{&crt, true, true, 0, 0, 0644},
                                                     {&fresh, true, false, 0, 0, 0644},
                                                     {&key, true, true, 0, 0, 0600}},
                                                    "none", 5)),
                           3);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->failed, 2u);
  EXPECT_THAT(result->step.output, HasSubstr("mv: injected failure"));
  ASSERT_TRUE(result->restored.has_value());
  EXPECT_EQ(result->restored->status, 0);
  EXPECT_FALSE(result->switched);
  EXPECT_EQ(ReadFileOr(crt.path), "old cert\n");
  EXPECT_EQ(ReadFileOr(key.path), "old key\n");
  EXPECT_FALSE(PathExists(fresh.path));
  // No hidden .keyferry- files remain after the undo, and no backups, since none were asked for.
  EXPECT_THAT(DirNames(root_ + "/ssl"), ElementsAre("site.crt", "site.key"));
}

TEST_F(ScriptRun, SwitchWithAFailingTestPutsTheOldSetBackAndTestsAgain) {
  WriteFile(root_ + "/ssl/site.crt", "old cert\n", 0444);
  TargetNames crt = target("ssl/site.crt", "f", "new cert\n");
  ASSERT_TRUE(ReadStage(run("stage", StageArgs({{&crt, true, sum("new cert\n"), true}})), 1)->staged);
  // The test fails for the new certificate only.
  WriteFile(bin_ + "/nginx",
            "#!/bin/sh\nif grep -q new '" + crt.path + "'; then echo 'nginx: [emerg] bad'; exit 1; fi\n"
            "echo 'nginx: configuration file test is successful'\n",
            0755);
  // The fake nginx fails while the live certificate contains "new", and prints the success phrase
  // once the old one is back, so test fails and retest passes.
  auto result = ReadSwitch(run("switch", SwitchArgs({{&crt, true, true, 0, 0, 0444}}, "nginx", 5)), 1);
  ASSERT_TRUE(result.has_value());
  // switched stays true although the files were put back; the restored and retest steps tell what
  // followed.
  EXPECT_TRUE(result->switched);
  ASSERT_TRUE(result->test && result->restored && result->retest);
  EXPECT_EQ(result->test->status, 1);
  EXPECT_EQ(result->test->output, "nginx: [emerg] bad");
  EXPECT_EQ(result->restored->status, 0);
  EXPECT_EQ(result->retest->status, 0);
  EXPECT_EQ(ReadFileOr(crt.path), "old cert\n");
  // The old file comes back with its 0444 mode, and the backup made while staging stays in place.
  EXPECT_EQ(FileMode(crt.path), 0444u);
  EXPECT_THAT(DirNames(root_ + "/ssl"), ElementsAre("site.crt", "site.crt.backup"));
}

TEST_F(ScriptRun, NoSignalStopsTheSwitchHalfWay) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    WriteFile(root_ + "/ssl/site.crt", "old cert\n");
    WriteFile(root_ + "/ssl/site.key", "old key\n", 0600);
    // A run id per signal gives each pass its own hidden names.
    const std::string run_name = "g" + std::to_string(sig);
    TargetNames crt = target("ssl/site.crt", run_name, "new cert\n");
    TargetNames key = target("ssl/site.key", run_name, "new key\n");
    ASSERT_TRUE(ReadStage(run("stage", StageArgs({{&crt, true, sum("new cert\n"), false},
                                                  {&key, true, sum("new key\n"), false}})),
                          2)
                    ->staged);
    // The renames wait once the script has begun them; the whole process group then gets the signal.
    const std::string arrived = dir_ / "arrived", go = dir_ / "go";
    ::unlink(arrived.c_str());
    ::unlink(go.c_str());
    // mv is the wrapper that waits, so the signal arrives while the script is inside its first
    // rename.
    Pause("mv", arrived, go);
    // The script's own shell, as sudo starts it, leads the process group.
    std::vector<std::string> argv = {bin_ + "/sudo", "-n", "/bin/sh", "-c", std::string(Script()), "keyferry",
                                     "switch"};
    for (const std::string& a :
         SwitchArgs({{&crt, true, true, 0, 0, 0644}, {&key, true, true, 0, 0, 0600}}, "none", 5)) {
      argv.push_back(a);
    }
    // The arguments are passed as they are to execve, so the script text needs none of
    // CommandLine's quoting.
    testing_support::ExecVector args = testing_support::MakeArgv(argv[0], {argv.begin() + 1, argv.end()});
    testing_support::ExecVector env = testing_support::MakeEnv({{"PATH", bin_ + ":/usr/bin:/bin"}}, {});
    pid_t pid = ::fork();
    // The child makes its own process group, so kill(-pid) reaches the script and every command
    // under it but not the test. Stdout goes to /dev/null because the report is not read.
    if (pid == 0) {
      ::setpgid(0, 0);
      const int quiet = ::open("/dev/null", O_WRONLY);
      ::dup2(quiet, 1);
      ::execve(argv[0].c_str(), args.get(), env.get());
      ::_exit(127);
    }
    // Waits up to about 10 s for the paused mv to start.
    for (int i = 0; i < 1000 && !PathExists(arrived); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(PathExists(arrived));
    ::kill(-pid, sig);
    // The go file is written only after the signal, so the signal lands while mv is held.
    WriteFile(go, "");
    // After waitpid, the loop below waits up to about 5 s while the group still exists, so no
    // wrapper is still running when the mv wrapper is removed.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Its commands have finished too once the last of them let the go file be.
    for (int i = 0; i < 500 && PathExists(bin_ + "/mv") && ::kill(-pid, 0) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::unlink((bin_ + "/mv").c_str());
    // A normal exit rather than death by the signal, with both files new: the switch ran to its
    // end despite the signal.
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(ReadFileOr(crt.path), "new cert\n");
    EXPECT_EQ(ReadFileOr(key.path), "new key\n");
    EXPECT_THAT(DirNames(root_ + "/ssl"), ElementsAre("site.crt", "site.key"));
  }
}

TEST_F(ScriptRun, ReloadFallsBackAndDiscardRemovesOnlyItsOwnNames) {
  // systemctl always fails, so a reload served by the fake service proves the fallback. The output
  // "nginx reload done" shows that service was called with the name and then "reload".
  WriteFile(bin_ + "/systemctl", "#!/bin/sh\necho 'no systemd'; exit 1\n", 0755);
  WriteFile(bin_ + "/service", "#!/bin/sh\necho \"$1 $2 done\"\n", 0755);
  auto reload = ReadReload(run("reload", ReloadArgs("nginx", 5)));
  ASSERT_TRUE(reload.has_value());
  EXPECT_EQ(reload->status, 0);
  EXPECT_EQ(reload->output, "nginx reload done");

  WriteFile(root_ + "/ssl/.keyferry-0123456789abcdef-r-new", "staged");
  WriteFile(root_ + "/ssl/site.crt", "live");
  // Three paths: a hidden staged name, a live file, and a hidden name that does not exist; only
  // the first is removed and reported.
  auto removed = ReadDiscard(run("discard", {root_ + "/ssl/.keyferry-0123456789abcdef-r-new", root_ + "/ssl/site.crt",
                                             root_ + "/ssl/.keyferry-missing"}));
  ASSERT_TRUE(removed.has_value());
  EXPECT_THAT(*removed, ElementsAre(root_ + "/ssl/.keyferry-0123456789abcdef-r-new"));
  EXPECT_EQ(ReadFileOr(root_ + "/ssl/site.crt"), "live");
}

}  // namespace
}  // namespace internal::remote
