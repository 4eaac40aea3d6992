/*
 * Tests for the file and path functions of the platform layer: replacing a file's content,
 * removing a tree, taking a directory name, looking up names under an open directory, listing
 * entries and reading files whole or line by line. Each test builds files in a TempDir with the
 * fixture helpers and calls one platform function. It then checks the returned result or the exact
 * text of its error, and reads the files and directory listings back to see what changed. Failures
 * that only a user without privileges would meet run inside RunUnprivileged, after
 * GiveToUnprivileged hands over the tree.
 */
#include "platform/os.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/catalogue_fixtures.h"

using namespace testing_support;

namespace {

TEST(ReplaceFile, ReplacesTheContentAndKeepsThePermissionBits) {
  TempDir dir;
  const std::string path = dir / "cn.txt";
  WriteFile(path, "old\nlonger old content\n", 0640);
  ASSERT_TRUE(platform::ReplaceFile(path, "new\n", 0644).has_value());
  EXPECT_EQ(ReadFileOr(path), "new\n");
  // The existing file keeps its 0640 mode even though 0644 was passed, so the mode argument only
  // applies when the file is new. The listing holding only cn.txt shows that no temporary file is
  // left behind.
  EXPECT_EQ(FileMode(path), 0640u);
  EXPECT_EQ(DirNames(dir.path()), std::vector<std::string>{"cn.txt"});

  ASSERT_TRUE(platform::ReplaceFile(path, "", 0644).has_value());
  EXPECT_EQ(ReadFileOr(path), "");

  const std::string fresh = dir / "fresh.txt";
  ASSERT_TRUE(platform::ReplaceFile(fresh, "x", 0644).has_value());
  // A file that did not exist gets the given mode, compared here through Masked(0644).
  EXPECT_EQ(FileMode(fresh), Masked(0644));
}

// Replacing through a symlink writes the target. The link itself stays a link, and the target
// keeps its own 0600 mode.
TEST(ReplaceFile, ReplacesTheFileALinkPointsTo) {
  TempDir dir;
  WriteFile(dir / "real/cn.txt", "old\n", 0600);
  MakeDirs(dir / "conf");
  ASSERT_EQ(::symlink((dir / "real/cn.txt").c_str(), (dir / "conf/cn.txt").c_str()), 0);
  ASSERT_TRUE(platform::ReplaceFile(dir / "conf/cn.txt", "new\n", 0644).has_value());
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "conf/cn.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadFileOr(dir / "real/cn.txt"), "new\n");
  EXPECT_EQ(FileMode(dir / "real/cn.txt"), 0600u);
  // The only name left in real/ is cn.txt, so any temporary file made beside the target is gone
  // afterwards.
  EXPECT_EQ(DirNames(dir / "real"), std::vector<std::string>{"cn.txt"});
}

TEST(ReplaceFile, AFailurePartWayLeavesTheOldFileWholeAndNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir / "cn.txt";
  const std::string old = "one\ntwo\nthree\n";
  WriteFile(path, old);
  GiveToUnprivileged(dir.path());

  // The write itself fails: the file-size limit stops it after a few bytes.
  std::string message = RunUnprivileged([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // A 4-byte size limit makes the 100-byte write fail. SIGXFSZ is ignored just above so the
    // write returns an error instead of the child being killed by the signal.
    rlimit limit{4, 4};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto s = platform::ReplaceFile(path, std::string(100, 'x'), 0644);
    return s ? std::string("no error") : s.error().message();
  });
  // The error names the temporary file, which sits in the same directory as the target and is
  // named ".cn.txt.tmp-" plus a suffix.
  EXPECT_TRUE(message.starts_with("write " + dir / ".cn.txt.tmp-")) << message;
  EXPECT_TRUE(message.ends_with(": file too large")) << message;
  EXPECT_EQ(ReadFileOr(path), old);
  EXPECT_EQ(DirNames(dir.path()), std::vector<std::string>{"cn.txt"});

  // No temporary file can be made: the directory is not writable.
  ::chmod(dir.path().c_str(), 0555);
  // With the directory at 0555, the unprivileged child cannot create the temporary file. The old
  // content and the listing must still be unchanged.
  message = RunUnprivileged([&] {
    auto s = platform::ReplaceFile(path, "new\n", 0644);
    return s ? std::string("no error") : s.error().message();
  });
  EXPECT_TRUE(message.ends_with(": permission denied")) << message;
  EXPECT_EQ(ReadFileOr(path), old);
  EXPECT_EQ(DirNames(dir.path()), std::vector<std::string>{"cn.txt"});
  ::chmod(dir.path().c_str(), 0755);
}

TEST(Paths, APathHoldingANulByteNeverReachesTheSystem) {
  TempDir dir;
  WriteFile(dir / "a", "keep");
  // Passed on to the system, this path would be cut at the NUL byte and name the existing file
  // "a". The checks below show each call refuses it before that happens.
  const std::string path = dir / "a" + std::string("\0b", 2);  // the OS would see ".../a"
  // In the error text the NUL byte is written as \x00 inside the quoted path.
  const std::string shown = "\"" + dir / "a" + "\\x00b\": path holds a NUL byte";
  EXPECT_EQ(platform::Open(path, O_RDWR | O_TRUNC).error().message(), "open " + shown);
  EXPECT_EQ(platform::Stat(path).error().message(), "stat " + shown);
  EXPECT_EQ(platform::Lstat(path).error().message(), "lstat " + shown);
  EXPECT_EQ(platform::MkdirAll(path + "/c", 0755).error().message(),
            "mkdir \"" + dir / "a" + "\\x00b/c\": path holds a NUL byte");
  // ReplaceFile's error begins with "stat", so looking up the path is its first step.
  EXPECT_EQ(platform::ReplaceFile(path, "new", 0644).error().message(), "stat " + shown);
  EXPECT_EQ(platform::RemoveAll(path).error().message(), "remove " + shown);
  EXPECT_EQ(platform::DirLock::Acquire(path).error().message(), "open " + shown);
  // Because every call above was refused, "a" keeps its content and no other entry appears.
  EXPECT_EQ(ReadFileOr(dir / "a"), "keep");
  EXPECT_EQ(DirNames(dir.path()), std::vector<std::string>{"a"});
}

TEST(RemoveAll, RemovesTheTreeButNeverFollowsALink) {
  TempDir dir;
  const std::string root = dir / "openssl";
  WriteFile(dir / "outside/key.pem", "secret");
  WriteFile(dir / "outside-file", "keep");
  WriteFile(root + "/openssl.conf", "x");
  WriteFile(root + "/a.example.com/key.pem", "k");
  // This file is then set to mode 0. Removing it depends only on its directory, so the tree must
  // still go.
  WriteFile(root + "/a.example.com/deep/er/file", "f");
  ::chmod((root + "/a.example.com/deep/er/file").c_str(), 0);
  // Four links point out of the tree: to a directory at the top, to a directory deeper down, to a
  // file, and to nothing. Removing the tree must delete only the links.
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (root + "/linked-dir").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "outside").c_str(), (root + "/a.example.com/deep/link").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "outside-file").c_str(), (root + "/linked-file").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (root + "/dangling").c_str()), 0);

  ASSERT_TRUE(platform::RemoveAll(root).has_value());
  EXPECT_FALSE(PathExists(root));
  EXPECT_EQ(ReadFileOr(dir / "outside/key.pem"), "secret");
  EXPECT_EQ(ReadFileOr(dir / "outside-file"), "keep");

  // A second call on a path that no longer exists still succeeds.
  EXPECT_TRUE(platform::RemoveAll(root).has_value()) << "a missing tree counts as removed";

  // The top itself a link: the link goes, its target stays.
  ASSERT_EQ(::symlink((dir / "outside").c_str(), root.c_str()), 0);
  // When the root itself is a link, only the link is removed and its target directory stays whole.
  ASSERT_TRUE(platform::RemoveAll(root).has_value());
  EXPECT_FALSE(PathExists(root));
  EXPECT_EQ(ReadFileOr(dir / "outside/key.pem"), "secret");
}

TEST(RemoveAll, RemovesWhatItCanAndReportsTheFirstFailure) {
  TempDir dir;
  const std::string root = dir / "openssl";
  WriteFile(root + "/openssl.conf", "x");
  WriteFile(root + "/a.example.com/key.pem", "k");
  WriteFile(root + "/z.example.com/key.pem", "k");
  // This directory is set to mode 0 and cannot be listed, yet it must be removed because it is
  // empty.
  MakeDirs(root + "/unreadable-but-empty");
  GiveToUnprivileged(dir.path());
  ::chmod((root + "/unreadable-but-empty").c_str(), 0);
  // One directory whose entries the unprivileged user may not remove.
  ASSERT_EQ(::mkdir((root + "/sealed").c_str(), 0755), 0);
  WriteFile(root + "/sealed/key.pem", "k");
  // As root, giving sealed to root stops the unprivileged child from removing entries in it.
  // Otherwise, taking away write permission does the same.
  if (::geteuid() == 0) {
    ::chown((root + "/sealed").c_str(), 0, 0);
  } else {
    ::chmod((root + "/sealed").c_str(), 0555);
  }

  std::string message = RunUnprivileged([&] {
    auto s = platform::RemoveAll(root);
    return s ? std::string("no error") : s.error().message();
  });
  // The error names the first entry that could not be removed. The listings show every other
  // entry, the unreadable directory included, was still removed.
  EXPECT_EQ(message, "remove " + root + "/sealed/key.pem: permission denied");
  EXPECT_EQ(DirNames(root), std::vector<std::string>{"sealed"});
  EXPECT_EQ(DirNames(root + "/sealed"), std::vector<std::string>{"key.pem"});
  ::chmod((root + "/sealed").c_str(), 0755);
}

// The directory is worked out from the text of the path alone, with no file system lookups. For
// example, "a/../../b/c" cleans to "../b/c", which gives "../b", and ".." above "/" stays at "/".
TEST(DirName, IsLexical) {
  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/etc/ssl/private/site.key", "/etc/ssl/private"},
      {"/site.key", "/"},
      {"site.key", "."},
      {"certs/site.crt", "certs"},
      {"//etc//ssl/./site.crt", "/etc/ssl"},
      {"/etc/ssl/../nginx/site.crt", "/etc/nginx"},
      {"/etc/ssl/", "/etc/ssl"},
      {"./site.crt", "."},
      {"../site.crt", ".."},
      {"/../site.crt", "/"},
      {"a/../../b/c", "../b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(platform::DirName(c.path), c.want);
  }
}

// The open directory answers only where it cannot differ from the joined path: a name with ".."
// is resolved lexically there, which through a link to the directory is another place.
TEST(OpenDir, AnswersAsTheJoinedPathDoes) {
  // The open directory is reached through dir/link, so ".." in a name is resolved lexically
  // against dir, not against real/.
  TempDir dir;
  WriteFile(dir / "real/conf/a/key.pem", "");
  WriteFile(dir / "key.pem", "");  // dir/link/../key.pem read lexically; real/key.pem does not exist
  ASSERT_EQ(::symlink((dir / "real/conf").c_str(), (dir / "link").c_str()), 0);
  struct Case {
    std::string relative;
    bool want;
  };
  // A leading slash still counts as relative to the open directory, an empty name means the
  // directory itself, and a name holding a NUL byte is never found.
  const std::vector<Case> cases = {
      {"a/key.pem", true},   {"a/missing.pem", false}, {"a", true},           {"a/key.pem/x", false},
      {"../key.pem", true},  {"a/../../key.pem", true}, {"./a/key.pem", true}, {"a//key.pem", true},
      {"/a/key.pem", true},  {"", true},               {std::string("a\0/key.pem", 10), false},
  };
  const platform::OpenDir opened(dir / "link");
  // A directory that could not be opened answers false for every name, "" included.
  const platform::OpenDir missing(dir / "nowhere/deeper");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relative);
    EXPECT_EQ(opened.Exists(c.relative), c.want);
    EXPECT_FALSE(missing.Exists(c.relative));
  }
}

// Each entry reports its own kind without following links: the link to sub reads as kSymlink, and
// the FIFO falls under kOther.
TEST(ReadDir, TellsEachEntrysOwnKind) {
  TempDir dir;
  WriteFile(dir / "file", "");
  MakeDirs(dir / "sub");
  ASSERT_EQ(::symlink((dir / "sub").c_str(), (dir / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto entries = platform::ReadDir(dir.path());
  ASSERT_TRUE(entries.has_value());
  std::map<std::string, platform::FileKind> got;
  for (const auto& e : *entries) got[e.name] = e.kind;
  EXPECT_EQ(got, (std::map<std::string, platform::FileKind>{{"fifo", platform::FileKind::kOther},
                                                             {"file", platform::FileKind::kRegular},
                                                             {"link", platform::FileKind::kSymlink},
                                                             {"sub", platform::FileKind::kDirectory}}));
}

}  // namespace

TEST(ReadRegularFile, ReadsUpToTheLimitAndRefusesWhatIsNotARegularFile) {
  TempDir dir;
  WriteFile(dir / "exact", std::string(70000, 'x'));
  // A file exactly as long as the limit, 70000 bytes, is read whole. One byte less as the limit
  // gives the "larger than" error.
  auto exact = platform::ReadRegularFile(dir / "exact", 70000);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->size(), 70000u);

  auto over = platform::ReadRegularFile(dir / "exact", 69999);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "read " + (dir / "exact") + ": larger than 69999 bytes");

  // A FIFO without a writer would block a plain open; a device would never end.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A FIFO, /dev/zero and a directory are each refused at open as not regular files. None of these
  // refusals counts as a missing file.
  for (const std::string& path : {dir / "fifo", std::string("/dev/zero"), dir.path()}) {
    SCOPED_TRACE(path);
    auto r = platform::ReadRegularFile(path, 1024);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "open " + path + ": not a regular file");
    EXPECT_FALSE(r.error().isNotExist());
  }
  EXPECT_TRUE(platform::ReadRegularFile(dir / "missing", 1024).error().isNotExist());
}

// Each case writes the text, opens a reader with its file and line bounds, and collects lines
// until the end or an error.
TEST(LineReader, HandsOutEachLineWithinItsBounds) {
  struct Case {
    const char* name;
    std::string text;
    size_t max_file, max_line;
    std::vector<std::string> lines;  // handed out before the end or the failure
    std::string error;               // "": the end of the file is reached
    size_t overlong = 0;
  };
  // Lines that straddle the reads of 64 KiB come out whole.
  const std::string a(70000, 'a'), b(60000, 'b');
  // Only '\n' splits lines, so a '\r' stays in the line and counts toward the line bound: "abc\r"
  // is 4 bytes and passes a bound of 4. overlong is the number of the line that broke its bound.
  // In the last case the 6-byte file breaks its 5-byte bound before any line is handed out.
  const Case cases[] = {
      {"line ends", "one\r\ntwo\n\nlast", 100, 100, {"one\r", "two", "", "last"}, ""},
      {"empty file", "", 100, 100, {}, ""},
      {"a line at its bound, the CR counted", "abc\r\nabcd", 100, 4, {"abc\r", "abcd"}, ""},
      {"a line over its bound", "ab\nabcde\nx\n", 100, 4, {"ab"}, "line 2 of PATH is longer than 4 bytes", 2},
      {"a last line over its bound", "ab\nabcde", 100, 4, {"ab"}, "line 2 of PATH is longer than 4 bytes", 2},
      {"long lines across reads", a + "\n" + b + "\n" + a, 300000, 70000, {a, b, a}, ""},
      {"a file over its bound", "ab\ncd\n", 5, 100, {}, "read PATH: larger than 5 bytes"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "lines";
    WriteFile(path, c.text);
    auto reader = platform::LineReader::Open(path, c.max_file, c.max_line);
    ASSERT_TRUE(reader) << reader.error().message();
    std::vector<std::string> got;
    std::string error;
    while (true) {
      auto line = reader->Next();
      // Next() yields an error, an empty optional at the end of the file, or the next line.
      if (!line) error = line.error().message();
      if (!line || !*line) break;
      got.emplace_back(**line);
    }
    EXPECT_EQ(got, c.lines);
    std::string want_error = c.error;
    // Expected messages write PATH where the path goes, and it is put in here.
    if (auto at = want_error.find("PATH"); at != std::string::npos) want_error.replace(at, 4, path);
    EXPECT_EQ(error, want_error);
    // overlongLine() stays 0 unless a line broke the line bound.
    EXPECT_EQ(reader->overlongLine(), c.overlong);
  }
}
