/*
 * Tests of the common-names file: loading with trimming and its line limit, the interactive intake
 * driven by scripted standard input with captured output, AppendLines with its final-line-feed
 * handling and rollback, ValidateCommonName, and the directory lock. Each test builds its files
 * under a TempDir, and the table-driven ones label every case with SCOPED_TRACE so a failure names
 * its row. The intake tests call EnsureFileWithContent with an explicit Input rather than the
 * stdin overload.
 */
#include "internal/common_names.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/catalogue_fixtures.h"

using namespace testing_support;

namespace {

using Names = std::vector<std::string>;

// The trim also removes Unicode blanks (U+2003, U+00A0, U+3000) and carriage returns, but not
// blanks inside a name. Duplicates stay because LoadCommonNames never dedupes; only AddCommonName
// checks for them.
TEST(LoadCommonNames, TrimsAndSkipsEmptyLines) {
  struct Case {
    const char* name;
    std::string content;
    Names want;
  };
  const Case cases[] = {
      {"padded, empty, blank, no final line feed",
       "  shop.example.com \t\n\n   \napi.example.com",
       {"shop.example.com", "api.example.com"}},
      {"carriage returns",
       "shop.example.com\r\napi.example.com\r\n",
       {"shop.example.com", "api.example.com"}},
      {"Unicode white space", "\u2003shop.example.com\u00a0\n\u3000\n", {"shop.example.com"}},
      {"duplicates and order kept", "b\na\nb\n", {"b", "a", "b"}},
      {"inner blanks kept", "my host\n", {"my host"}},
      {"empty file", "", {}},
      {"only line feeds", "\n\n\r\n", {}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case writes over the same cn.txt, so no content carries over from the row before.
    WriteFile(dir / "cn.txt", c.content);
    auto names = internal::LoadCommonNames(dir / "cn.txt");
    ASSERT_TRUE(names.has_value()) << names.error().message();
    EXPECT_EQ(*names, c.want);
  }
}

// The limit counts every byte of a line before trimming. So 65,534 letters plus "\r" pass at
// 65,535 bytes, while 65,535 letters plus "\r" fail. A line of 65,536 blanks fails too, though
// trimming would have left nothing of it.
TEST(LoadCommonNames, ALineOver65535BytesFailsTheWholeRead) {
  const std::string max(65535, 'a');
  struct Case {
    const char* name;
    std::string content;
    // Zero stands for a failed read; no row here expects a successful read that yields no names.
    size_t names;  // 0: the read fails
  };
  const Case cases[] = {
      {"65,535 bytes", "first\n" + max + "\nlast\n", 3},
      {"65,536 bytes", "first\n" + max + "a\nlast\n", 0},
      {"carriage return counts, within", std::string(65534, 'a') + "\r\n", 1},
      {"carriage return counts, over", max + "\r\n", 0},
      {"last line without line feed, within", "first\n" + max, 2},
      {"last line without line feed, over", "first\n" + max + "a", 0},
      {"blank line over the limit", std::string(65536, ' ') + "\nname\n", 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / "cn.txt", c.content);
    auto names = internal::LoadCommonNames(dir / "cn.txt");
    EXPECT_EQ(names.has_value() ? names->size() : 0, c.names);
  }
  // The overlong line is the third, 65,537 bytes long. The message counts lines from 1, including
  // the short ones before it.
  WriteFile(dir / "cn.txt", "one\ntwo\n" + max + "aa\n");
  auto names = internal::LoadCommonNames(dir / "cn.txt");
  ASSERT_FALSE(names.has_value());
  EXPECT_EQ(names.error().message(),
            "failed to read '" + dir / "cn.txt" + "': line 3 is longer than 65535 bytes");
}

// Open errors pass through without the "failed to read" prefix, and a missing file still reports
// isNotExist.
TEST(LoadCommonNames, ReturnsTheOpenAndReadErrorsUnchanged) {
  TempDir dir;
  auto missing = internal::LoadCommonNames(dir / "cn.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().isNotExist());
  EXPECT_EQ(missing.error().message(), "open " + dir / "cn.txt" + ": no such file or directory");

  MakeDirs(dir / "dir");
  auto directory = internal::LoadCommonNames(dir / "dir");
  ASSERT_FALSE(directory.has_value());
  EXPECT_EQ(directory.error().message(), "open " + dir / "dir" + ": not a regular file");
}

// The intake flows through the binary live in tests/e2e; these cover what the binary
// cannot easily reach: the asking mode for a present file and the failure texts.
class Intake : public ::testing::Test {
 protected:
  TempDir home_;
  std::string dir_ = home_ / ".config/openssl";
  std::string cn_ = dir_ + "/cn.txt";
  // Only the directory is made, so each test decides by itself whether cn.txt exists.
  void SetUp() override { MakeDirs(dir_); }

  // The prompts end without a line feed, so the captured text runs the question and what follows
  // together.
  std::pair<platform::Status, std::string> run(std::string_view typed, internal::OnlyIfMissing mode) {
    ScriptedInput input(typed);
    StdoutCapture out;
    auto s = internal::EnsureFileWithContent(input.in(), cn_, mode);
    return {s, out.Finish()};
  }
};

// The empty first line takes the default "y". The name is trimmed, and "End" ends the list
// regardless of case. Since the file exists, writeNames appends and first ends the unterminated
// "old.example.com".
TEST_F(Intake, EndsAHandEditedLastLineBeforeAppending) {
  WriteFile(cn_, "old.example.com");
  auto [s, out] = run("\n  new.example.com \nEnd\n", internal::OnlyIfMissing::kNo);
  ASSERT_TRUE(s.has_value()) << s.error().message();
  EXPECT_EQ(out,
            "Would you like to add new common names? [Y/n]: "
            "Enter common names (one per line). Type 'END' on a new line to finish:\n"
            "Successfully added new content to '" +
                cn_ + "'.\n");
  EXPECT_EQ(ReadFileOr(cn_), "old.example.com\nnew.example.com\n");
}

// With no names typed for a present file, nothing is written, so its carriage return and missing
// final line feed survive.
TEST_F(Intake, PresentFileWithNothingTypedStaysUnchanged) {
  WriteFile(cn_, "a\r\nb");
  auto [s, out] = run("y\nEND\n", internal::OnlyIfMissing::kNo);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(out,
            "Would you like to add new common names? [Y/n]: "
            "Enter common names (one per line). Type 'END' on a new line to finish:\n"
            "No new content added.\n");
  EXPECT_EQ(ReadFileOr(cn_), "a\r\nb");
}

// kYes returns before any prompt, so the scripted "n" is still there to be read afterwards.
TEST_F(Intake, OnlyIfMissingWithThePresentFileDoesNothing) {
  WriteFile(cn_, "a\n");
  ScriptedInput input("n\n");
  StdoutCapture out;
  EXPECT_TRUE(internal::EnsureFileWithContent(input.in(), cn_, internal::OnlyIfMissing::kYes).has_value());
  EXPECT_EQ(out.Finish(), "");
  EXPECT_EQ(input.in().ReadLine().value_or(""), "n\n");
}

// A directory passes Stat, so probeWritable tries to open it for appending and fails. The error
// comes before the names prompt, which is why the output holds only the question.
TEST_F(Intake, ReportsEachFailureInItsOwnWords) {
  MakeDirs(cn_);  // present, but cannot be opened for appending
  auto [open_fail, out] = run("y\n", internal::OnlyIfMissing::kNo);
  ASSERT_FALSE(open_fail.has_value());
  EXPECT_EQ(open_fail.error().message(),
            "failed to open file '" + cn_ + "': open " + cn_ + ": is a directory");
  EXPECT_EQ(out, "Would you like to add new common names? [Y/n]: ");
}

// Only a final line feed counts as a line end, so "x\r" gains a "\n" and reads back as "x\r\n". A
// missing file is created.
TEST(AppendLines, EndsAHandEditedLastLineAndRefusesWhatIsNoRegularFile) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string after;
  };
  const Case cases[] = {
      {"missing file", std::nullopt, "a.example.com\nb.example.com\n"},
      {"empty file", "", "a.example.com\nb.example.com\n"},
      {"ends with a line feed", "x\n", "x\na.example.com\nb.example.com\n"},
      {"no final line feed", "x", "x\na.example.com\nb.example.com\n"},
      {"carriage return last", "x\r", "x\r\na.example.com\nb.example.com\n"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / c.name;
    if (c.before) WriteFile(path, *c.before);
    ASSERT_TRUE(internal::AppendLines(path, {"a.example.com", "b.example.com"}).has_value());
    EXPECT_EQ(ReadFileOr(path), c.after);
  }

  // A FIFO without a reader would block the open, one with a reader would take the names away.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Both the FIFO and /dev/null are refused at open, with the same message.
  for (const std::string& path : {dir / "fifo", std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    auto s = internal::AppendLines(path, {"a.example.com"});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().message(), "open " + path + ": not a regular file");
  }
}

// The old text is 19 bytes and ends in "o", so AppendLines writes "\nthree.example.com\n", another
// 19 bytes. Under a 24-byte size limit only 5 of them land before the write fails with EFBIG, and
// ftruncate cuts the file back to 19 bytes.
TEST(AppendLines, AFailedWriteLeavesTheFileAsItWas) {
  TempDir dir;
  const std::string path = dir / "cn.txt";
  const std::string old = "one.example.com\ntwo";
  WriteFile(path, old);
  GiveToUnprivileged(dir.path());
  // The file-size limit lets the write take a few bytes of the name, then fails it.
  std::string message = RunUnprivileged([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{old.size() + 5, old.size() + 5};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto s = internal::AppendLines(path, {"three.example.com"});
    return s ? std::string("no error") : s.error().message();
  });
  EXPECT_EQ(message, "write " + path + ": file too large");
  EXPECT_EQ(ReadFileOr(path), old);
}

// Only bytes below 0x20, 0x7F and the pairs C2 80..C2 9F are refused. So a lone 0x85, U+2028 (E2
// 80 A8) and U+00A0 (C2 A0) all pass, and so does the empty name.
TEST(ValidateCommonName, RefusesWhatCouldNotBeReadBackAsWritten) {
  struct Case {
    const char* name;
    std::string cn;
    // An empty expected message means the name is accepted, matching the empty string the check
    // substitutes for success.
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"plain", "shop.example.com", ""},
      {"wildcard, blanks, empty", "*.my shop.example.com ", ""},
      {"empty", "", ""},
      {"UTF-8 letters (C3 84, E2 80 A8)", "\xc3\x84pfel\xe2\x80\xa8.example.com", ""},
      {"bytes that are no UTF-8", "\x85\xff.example.com", ""},
      {"65,535 bytes", std::string(65535, 'a'), ""},
      {"65,536 bytes", std::string(65536, 'a'), "common name is longer than 65535 bytes"},
      {"line feed", "a\nb", "common name \"a\\nb\" holds a control character"},
      {"carriage return", "a\r", "common name \"a\\r\" holds a control character"},
      {"End key", "\x1b[4~", "common name \"\\x1b[4~\" holds a control character"},
      {"tab", "a\tb", "common name \"a\\tb\" holds a control character"},
      {"NUL", std::string("a\0b", 3), "common name \"a\\x00b\" holds a control character"},
      {"DEL", "a\x7f", "common name \"a\\x7f\" holds a control character"},
      {"C1 (U+0085)", "a\xc2\x85", "common name \"a\\u0085\" holds a control character"},
      {"C1 (U+009F)", "\xc2\x9f", "common name \"\\u009f\" holds a control character"},
      {"U+00A0 is no control", "a\u00a0b", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = internal::ValidateCommonName(c.cn);
    EXPECT_EQ(s ? std::string() : s.error().message(), c.error);
  }
}

// Another process holding the lock (another user's, say) is waited for, said once, and not for
// ever: here with bounds of milliseconds instead of the 1 s and 30 s that keyferry waits.
TEST(LockCommonNames, WaitingIsSaidOnceAndGivenUpAfterTheLimit) {
  TempDir dir;
  const std::string cn = dir / "cn.txt";
  // This is the same directory LockCommonNames locks for cn.txt, so a flock taken here blocks it
  // as another process would.
  platform::Fd held(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  StdoutCapture out;
  // A 20 ms notice prints the waiting line once, and the 200 ms limit then fails the acquisition.
  auto lock = internal::LockCommonNames(cn, std::chrono::milliseconds(20), std::chrono::milliseconds(200));
  EXPECT_EQ(out.Finish(),
            "Waiting for the lock on " + dir.path() + ": another process is changing the common names...\n");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message(), "failed to lock the common names: flock " + dir.path() +
                                        ": still locked by another process after 200 ms");

  // Once it is free, the lock is taken at once and nothing is said.
  held.reset();
  StdoutCapture quiet;
  EXPECT_TRUE(internal::LockCommonNames(cn, std::chrono::milliseconds(0), std::chrono::milliseconds(0)));
  EXPECT_EQ(quiet.Finish(), "");
}

}  // namespace
