// The `domain` and `config` commands through the binary, with a temporary HOME: what they
// print and the exact bytes they leave behind.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/common_names.h"

#include "support/catalogue_fixtures.h"
#include "support/harness.h"
#include "support/pty.h"

using namespace testing_support;
using namespace std::string_literals;

namespace {

constexpr std::string_view kEmptyList =
    "No common names found.\nAdd names using: keyferry domain add <domain>\n";

// Fixture giving each test a fresh temporary HOME. `dir_` and `cn_` are built from it, so the
// paths in expected messages match what the binary prints. Members are initialised in declaration
// order, so `home_` must stay above `dir_` and `cn_`, whose initialisers read it.
class Catalogue : public ::testing::Test {
 protected:
  TempDir home_;
  std::string dir_ = home_ / ".config/openssl";
  std::string cn_ = dir_ + "/cn.txt";

  // After `SeedConfig`, the directory holds exactly cn.txt and openssl.conf, as the `DirNames`
  // checks further down expect. So a seeded home is ready for the commands without asking the
  // setup questions.
  void seed(const std::string& cn_txt) { SeedConfig(home_.path(), cn_txt); }
  // `status`: 0 done (nothing to do included), 1 failed or cancelled, 2 a bad command line.
  RunResult run(std::vector<std::string> args, std::optional<std::string> typed = std::nullopt,
                int status = 0) {
    // Every message, errors included, is expected on stdout and nothing on stderr. The checks are
    // EXPECTs, so a wrong status still returns the result and lets the caller compare the output
    // too.
    auto r = RunKeyferry(home_.path(), std::move(args), std::move(typed));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, status);
    return r;
  }
};

TEST_F(Catalogue, ListShowsTheFilesOfEachDomainDirectory) {
  seed("shop.example.com\n*.example.com\n");
  // What `new` leaves: key, CSR and the empty certificate placeholder.
  WriteFile(dir_ + "/shop.example.com/key.pem", "key");
  WriteFile(dir_ + "/shop.example.com/shop.example.com.csr", "csr");
  WriteFile(dir_ + "/shop.example.com/cert.pem", "");
  WriteFile(dir_ + "/shop.example.com/ca.pem", "");
  EXPECT_EQ(run({"domain", "list"}).out,
            "Common Names (2):\n"
            "  1. shop.example.com\n"
            "     [KEY, CSR, CRT]\n"
            "  2. *.example.com\n");
}

// Traced per name: `*.example.com` finds `_.example.com/cert.pem`, giving [CRT]. The padded
// `legacy` name is trimmed and finds only `.key`/`.crt`, giving [KEY, CRT]. `csr` has a
// current-style `.csr`, so its legacy files are ignored, giving [CSR]. `ca-only` gets no tag.
// `mixed` has cert.pem, so its legacy `.key` is ignored, giving [CRT].
TEST_F(Catalogue, ListFallsBackToLegacyNamesOnlyWithoutAnyNewOne) {
  seed("*.example.com\n  legacy.example.com  \n\ncsr.example.com\nca-only.example.com\nmixed.example.com\n");
  WriteFile(dir_ + "/_.example.com/cert.pem", "");  // looked up under the sanitised name
  WriteFile(dir_ + "/legacy.example.com/legacy.example.com.key", "");
  WriteFile(dir_ + "/legacy.example.com/legacy.example.com.crt", "");
  WriteFile(dir_ + "/csr.example.com/csr.example.com.key", "");
  WriteFile(dir_ + "/csr.example.com/csr.example.com.crt", "");
  WriteFile(dir_ + "/csr.example.com/csr.example.com.csr", "");  // shared name: legacy names not tried
  WriteFile(dir_ + "/ca-only.example.com/ca.pem", "");
  WriteFile(dir_ + "/ca-only.example.com/ca-only.example.com.ca", "");
  WriteFile(dir_ + "/mixed.example.com/cert.pem", "");
  WriteFile(dir_ + "/mixed.example.com/mixed.example.com.key", "");
  // Six lines go in and five names come out, because the blank line is dropped and the padded name
  // is listed trimmed.
  EXPECT_EQ(run({"domain", "list"}).out,
            "Common Names (5):\n"
            "  1. *.example.com\n"
            "     [CRT]\n"
            "  2. legacy.example.com\n"
            "     [KEY, CRT]\n"
            "  3. csr.example.com\n"
            "     [CSR]\n"
            "  4. ca-only.example.com\n"
            "  5. mixed.example.com\n"
            "     [CRT]\n");
}

// Four ways to have no names all print `kEmptyList`: an empty file, a file of blank lines, a
// missing file, and a file that fails to load. For the missing file the intake question comes
// first, and declining it leaves the file missing.
TEST_F(Catalogue, ListWithoutNames) {
  seed("");
  EXPECT_EQ(run({"domain", "list"}).out, kEmptyList);
  WriteFile(cn_, "\n  \n");
  EXPECT_EQ(run({"domain", "list"}).out, kEmptyList);
  ::unlink(cn_.c_str());
  EXPECT_EQ(run({"domain", "list"}, "n\n").out,
            "No common names found. Would you like to add some? [Y/n]: No changes made to '" + cn_ + "'.\n" +
                std::string(kEmptyList));
  // 65536 bytes is one more than the 65535-byte longest name accepted further down. The whole file
  // is then refused, and even the valid `x` on the first line is not listed.
  WriteFile(cn_, "x\n" + std::string(65536, 'a') + "\n");  // a file that cannot be loaded
  EXPECT_EQ(run({"domain", "list"}).out, kEmptyList);
}

// `add` stores the argument byte for byte, with no trimming and no case folding. It only refuses a
// name that matches an existing one exactly.
TEST_F(Catalogue, AddAppendsTheArgumentAsTyped) {
  seed("");
  ::unlink(cn_.c_str());
  // Even with the intake declined, `add` still creates the missing file and writes the name.
  EXPECT_EQ(run({"domain", "add", "shop.example.com"}, "n\n").out,
            "No common names found. Would you like to add some? [Y/n]: No changes made to '" + cn_ +
                "'.\n"
                "Added 'shop.example.com' to common names list.\n");
  // The newly created file gets 0644 as passed through `Masked`.
  EXPECT_EQ(FileMode(cn_), Masked(0644));

  struct Step {
    std::string arg, out;
  };
  // Only the first step repeats a name exactly. Case and surrounding spaces both make a different
  // name, so the other three are added.
  const Step steps[] = {
      {"shop.example.com", "Common name 'shop.example.com' already exists.\n"},
      {"SHOP.example.com", "Added 'SHOP.example.com' to common names list.\n"},
      {" shop.example.com ", "Added ' shop.example.com ' to common names list.\n"},
      {"*.example.com", "Added '*.example.com' to common names list.\n"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.arg);
    EXPECT_EQ(run({"domain", "add", s.arg}).out, s.out);
  }
  // The padding survives on disk; only reading the list back trims it.
  EXPECT_EQ(ReadFileOr(cn_), "shop.example.com\nSHOP.example.com\n shop.example.com \n*.example.com\n");
  EXPECT_FALSE(PathExists(dir_ + "/shop.example.com")) << "no domain directory is created";
  // The padded name reads back trimmed, so the list now holds it twice.
  EXPECT_EQ(run({"domain", "list"}).out,
            "Common Names (4):\n  1. shop.example.com\n  2. SHOP.example.com\n  3. shop.example.com\n"
            "  4. *.example.com\n");
}

// The hand-edited file lacks a final line feed, so one is written before the new name. Otherwise
// the two would merge into `hand.example.comapi.example.com`.
TEST_F(Catalogue, AddEndsAHandEditedLastLineFirst) {
  seed("hand.example.com");
  EXPECT_EQ(run({"domain", "add", "api.example.com"}).out, "Added 'api.example.com' to common names list.\n");
  EXPECT_EQ(ReadFileOr(cn_), "hand.example.com\napi.example.com\n");
}

// A directory standing where cn.txt belongs makes the open fail, and `add` exits with status 1.
TEST_F(Catalogue, AddReportsAFileThatCannotBeWritten) {
  seed("");
  ::unlink(cn_.c_str());
  MakeDirs(cn_);
  EXPECT_EQ(run({"domain", "add", "x.example.com"}, {}, 1).out,
            "Error adding common name: open " + cn_ + ": is a directory\n");
}

// Removal drops every copy and rewrites the list as loaded: one trimmed name per line, blank and
// whitespace-only lines gone, a `\r` stripped, and a final line feed added. A name that is not
// found leaves the file byte for byte as it was, blank line included.
TEST_F(Catalogue, RemoveRewritesTheFileFromTheLoadedList) {
  struct Case {
    const char* name;
    std::string before, arg, out, after;
  };
  const Case cases[] = {
      {"every copy goes",
       "a.example.com\nshop.example.com\nb.example.com\nshop.example.com\nshop.example.com\n",
       "shop.example.com", "Removed 'shop.example.com' from common names list.\n",
       "a.example.com\nb.example.com\n"},
      {"the only name leaves zero bytes", "only.example.com\n", "only.example.com",
       "Removed 'only.example.com' from common names list.\n", ""},
      {"blank and padded lines are tidied",
       "\n  keep.example.com  \n\t\ngone.example.com\r\n\nlast.example.com", "gone.example.com",
       "Removed 'gone.example.com' from common names list.\n", "keep.example.com\nlast.example.com\n"},
      {"case must match", "Shop.example.com\n  \n", "shop.example.com",
       "Common name 'shop.example.com' not found.\n", "Shop.example.com\n  \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed(c.before);
    ::chmod(cn_.c_str(), 0600);
    EXPECT_EQ(run({"domain", "remove", c.arg}).out, c.out);
    EXPECT_EQ(ReadFileOr(cn_), c.after);
    EXPECT_EQ(FileMode(cn_), 0600u) << "the permission bits are kept";
    // No `.cn.txt.tmp-` file is left behind after the rewrite.
    EXPECT_EQ(DirNames(dir_), (std::vector<std::string>{"cn.txt", "openssl.conf"}));
  }
}

// A missing file is first offered to the intake; declining it turns `remove` into a load error. In
// the second half, a directory of mode 0555 blocks the temporary file, so the rewrite fails before
// cn.txt is touched.
TEST_F(Catalogue, RemoveReportsLoadAndUpdateFailures) {
  seed("");
  ::unlink(cn_.c_str());
  EXPECT_EQ(run({"domain", "remove", "x"}, "n\n", 1).out,
            "No common names found. Would you like to add some? [Y/n]: No changes made to '" + cn_ +
                "'.\n"
                "Error loading common names: open " +
                cn_ + ": no such file or directory\n");

  // The directory does not let the user create the replacement: the old list stays whole.
  seed("a.example.com\nb.example.com\n");
  // The home is handed to the unprivileged user and the run is made as that user, because root
  // would ignore the 0555 mode. The mode is restored right after the run so the temporary
  // directory can still be removed.
  GiveToUnprivileged(home_.path());
  ::chmod(dir_.c_str(), 0555);
  auto r = RunKeyferryUnprivileged(home_.path(), {"domain", "remove", "a.example.com"});
  ::chmod(dir_.c_str(), 0755);
  // The temporary file's name goes on after `.cn.txt.tmp-` with a part the test does not predict,
  // so only its start and the error's end are compared.
  EXPECT_TRUE(r.out.starts_with("Error updating CN file: open " + dir_ + "/.cn.txt.tmp-")) << r.out;
  EXPECT_TRUE(r.out.ends_with(": permission denied\n")) << r.out;
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFileOr(cn_), "a.example.com\nb.example.com\n");
  EXPECT_EQ(DirNames(dir_), (std::vector<std::string>{"cn.txt", "openssl.conf"}));
}

// Thirty processes start at once, and each must report success. In the final list each new name
// must appear once and no old name at all, so no update may overwrite another. Five rounds give an
// intermittent race more chances to show.
TEST_F(Catalogue, ParallelAddsAndRemovesLoseNothing) {
  constexpr int kAdds = 20, kRemoves = 10;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    std::string before;
    for (int i = 0; i < kRemoves; ++i) before += fmt::format("old-{}.example.com\n", i);
    seed(before);
    // Every third run removes an old name, the others add new ones, all started at once.
    std::vector<std::vector<std::string>> commands;
    // i % 3 == 2 holds for i = 2, 5, …, 29, which gives the 10 removes (old-0 to old-9). The other
    // 20 values of i give new-0 to new-19.
    for (int i = 0, added = 0, removed = 0; i < kAdds + kRemoves; ++i) {
      if (i % 3 == 2) {
        commands.push_back({"domain", "remove", fmt::format("old-{}.example.com", removed++)});
      } else {
        commands.push_back({"domain", "add", fmt::format("new-{}.example.com", added++)});
      }
    }
    // The results vector is sized before any thread starts, so each thread writes only its own
    // slot and nothing reallocates under them.
    std::vector<RunResult> results(commands.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < commands.size(); ++i) {
      // `i` is captured by value because each thread must keep its own index after the loop has
      // moved on.
      threads.emplace_back([&, i] { results[i] = RunKeyferry(home_.path(), commands[i]); });
    }
    for (auto& t : threads) t.join();
    for (size_t i = 0; i < commands.size(); ++i) {
      const auto& c = commands[i];
      EXPECT_EQ(results[i].out, (c[1] == "add" ? "Added '" + c[2] + "' to common names list.\n"
                                               : "Removed '" + c[2] + "' from common names list.\n"));
    }

    // The list is read back with the same loader the binary uses, so the counts follow its parsing
    // rules.
    auto names = internal::LoadCommonNames(cn_);
    ASSERT_TRUE(names.has_value()) << names.error().message();
    std::map<std::string, int> count;
    for (const auto& n : *names) ++count[n];
    for (int i = 0; i < kAdds; ++i) {
      EXPECT_EQ(count[fmt::format("new-{}.example.com", i)], 1) << "new-" << i;
    }
    for (int i = 0; i < kRemoves; ++i)
      EXPECT_EQ(count[fmt::format("old-{}.example.com", i)], 0) << "old-" << i;
    // Exactly 20 names means nothing extra survived: no old name and no duplicate.
    EXPECT_EQ(names->size(), size_t{kAdds});
  }
}

// This runs on a 64k tmpfs filled to the last byte, and is skipped when the mount is not allowed.
// A failed write must leave cn.txt byte for byte as it was, and a failed intake must leave it
// missing.
TEST_F(Catalogue, AFullDiskLeavesTheListAsItWas) {
  MakeDirs(dir_);
  // Mounted over `dir_` itself, so every file the commands write lands on the small file system.
  TmpfsMount fs(dir_, "64k");
  if (!fs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs on " << dir_ << ": " << fs.error();
  // The list ends 5 bytes before the end of its page: the start of a new name still fits, the
  // rest needs a page that the full file system no longer has.
  const struct {
    const char* name;
    std::string list;
  } lists[] = {
      {"list ending with a line feed", std::string(4090, 'a') + "\n"},
      {"last line edited by hand", std::string(4091, 'a')},
  };
  for (const auto& l : lists) {
    SCOPED_TRACE(l.name);
    seed(l.list);
    // This leaves no free space, which later cleanup undoes by deleting `dir_/filler`.
    FillUp(dir_);
    const std::string full = "write " + cn_ + ": no space left on device";
    EXPECT_EQ(run({"domain", "add", "late.example.com"}, {}, 1).out,
              "Error adding common name: " + full + "\n");
    EXPECT_EQ(ReadFileOr(cn_), l.list);
    // The name is only a warning; the key and CSR then find no room either.
    auto r = run({"new", "--no-interactive", "--cn", "late.example.com", "--email", "a@b.cd"}, {}, 1);
    EXPECT_TRUE(r.out.starts_with("Warning: Failed to save CN to list: " + full + "\n")) << r.out;
    EXPECT_EQ(ReadFileOr(cn_), l.list);
    ::unlink((dir_ + "/filler").c_str());
  }

  // The intake: a missing list stays missing, so that it is offered again.
  ::unlink(cn_.c_str());
  FillUp(dir_);
  const std::string ask = "No common names found. Would you like to add some? [Y/n]: ";
  // The startup question is declined. Then `config edit` asks again, gets `y` and one name, and
  // fails writing its temporary file. That ends with status 1.
  const std::string out = run({"config", "edit"}, "n\ny\nshop.example.com\nEND\n", 1).out;
  const std::string head = ask + "No changes made to '" + cn_ + "'.\nOpening configuration for editing...\n" +
                           ask +
                           "Enter common names (one per line). Type 'END' on a new line to finish:\n"
                           "Error editing configuration: failed to write to file '" +
                           cn_ + "': write " + dir_ + "/.cn.txt.tmp-";
  EXPECT_TRUE(out.starts_with(head)) << out;
  EXPECT_TRUE(out.ends_with(": no space left on device\n")) << out;
  // No cn.txt and no temporary file remain. `late.example.com` is the directory left by the `new`
  // run in the loop.
  EXPECT_EQ(DirNames(dir_), (std::vector<std::string>{"filler", "late.example.com", "openssl.conf"}));
}

TEST_F(Catalogue, NamesThatCouldNotBeReadBackAreRefused) {
  seed("shop.example.com\n");
  const struct {
    const char* name;
    std::string cn;
    std::string error;
  } cases[] = {
      {"70,000 bytes", std::string(70000, 'a'), "common name is longer than 65535 bytes"},
      {"line feed", "a\nb.example.com", "common name \"a\\nb.example.com\" holds a control character"},
      {"End key", "\x1b[4~", "common name \"\\x1b[4~\" holds a control character"},
      {"C1 control",
       "a\xc2\x9b"
       "1m",
       "common name \"a\\u009b1m\" holds a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `domain add` refuses these names with status 1, while `new --cn` treats them as a
    // command-line error with status 2. Neither changes the list or creates a directory.
    EXPECT_EQ(run({"domain", "add", c.cn}, {}, 1).out, "Error adding common name: " + c.error + "\n");
    // The same name as a flag value of `new` is a mistake on the command line.
    EXPECT_EQ(run({"new", "--no-interactive", "--cn", c.cn, "--email", "a@b.cd"}, {}, 2).out,
              "Error: " + c.error + "\n");
    EXPECT_EQ(ReadFileOr(cn_), "shop.example.com\n");
    EXPECT_EQ(DirNames(dir_), (std::vector<std::string>{"cn.txt", "openssl.conf"}));
  }
  // The longest name the list can hold goes in, and the list still reads.
  const std::string longest(65535, 'a');
  EXPECT_EQ(run({"domain", "add", longest}).out, "Added '" + longest + "' to common names list.\n");
  EXPECT_EQ(run({"domain", "list"}).out, "Common Names (2):\n  1. shop.example.com\n  2. " + longest + "\n");
}

// A FIFO, or a symbolic link to /dev/zero, is refused at once as not a regular file, instead of
// blocking on a writer or reading without end. This holds for cn.txt, for openssl.conf and for the
// SSH config given to `deploy`.
TEST_F(Catalogue, FilesThatNeverEndAreRefusedAtOnce) {
  const std::string conf = dir_ + "/openssl.conf";
  const std::string head =
      "Current Configuration:\n  Config Directory: " + dir_ + "\n  Config File: " + conf + "\n";
  TempDir elsewhere;
  const std::string ssh_fifo = elsewhere / "ssh_config";
  // Made once, outside the config directory, and reused by both passes for `deploy --ssh-config`.
  ASSERT_EQ(::mkfifo(ssh_fifo.c_str(), 0600), 0);
  // Neither lambda captures anything, so unary `+` turns both into plain function pointers. That
  // gives the two pairs the same type for the braced list.
  auto fifo = [](const std::string& path) {
    ::unlink(path.c_str());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  };
  auto zero = [](const std::string& path) {
    ::unlink(path.c_str());
    ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0);
  };
  for (const auto& [kind, make] : {std::pair{"FIFO", +fifo}, std::pair{"/dev/zero", +zero}}) {
    SCOPED_TRACE(kind);
    const std::string refused = ": not a regular file\n";
    ::unlink(conf.c_str());  // the test's own writes must not meet a FIFO either
    seed("");
    make(cn_);
    // As with an unreadable list, `domain list` prints the empty-list text and succeeds; `add` and
    // `remove` fail with status 1.
    EXPECT_EQ(run({"domain", "list"}).out, kEmptyList);
    EXPECT_EQ(run({"domain", "add", "x.example.com"}, {}, 1).out,
              "Error adding common name: open " + cn_ + refused);
    EXPECT_EQ(run({"domain", "remove", "x.example.com"}, {}, 1).out,
              "Error loading common names: open " + cn_ + refused);

    ::unlink(cn_.c_str());
    seed("");
    make(conf);
    EXPECT_EQ(run({"config", "show"}, {}, 1).out, head + "Error reading config file: open " + conf + refused);
    // The FIFO pass points `deploy` at the FIFO outside the config directory; the other pass names
    // /dev/zero directly.
    const std::string ssh = std::string(kind) == "FIFO" ? ssh_fifo : "/dev/zero";
    EXPECT_EQ(run({"deploy", "--ssh-config", ssh}, {}, 1).out,
              "Failed to parse SSH config: open " + ssh + refused);
  }
}

TEST_F(Catalogue, ListShowsNoTagsForANameTheSystemWouldCutShort) {
  // The `s` suffix makes a std::string that keeps the NUL byte. A plain literal would end at it
  // and seed only `a`.
  seed("a\0b.example.com\na\n"s);
  // What the name would reach if it were cut at its NUL byte.
  WriteFile(dir_ + "/a/key.pem", "key");
  WriteFile(dir_ + "/a/a.csr", "csr");
  // The NUL byte itself is shown escaped, as every control character of a name is.
  EXPECT_EQ(run({"domain", "list"}).out, "Common Names (2):\n  1. a\\x00b.example.com\n  2. a\n     [KEY, CSR]\n");
}

// A cn.txt edited by hand may hold escape sequences: they are shown escaped, never sent to the
// terminal.
TEST_F(Catalogue, NamesFromTheFileAreShownWithTheirControlCharactersEscaped) {
  // ESC is shown as `\x1b` and BEL as `\a`. Search compares the raw bytes ignoring case and echoes
  // the keyword escaped. `remove` matches raw bytes but prints the name escaped, and the file
  // keeps the raw bytes of the names that stay.
  seed("shop.example.com\nevil\x1b]0;owned\x07.example.com\nbell\x07\x1b[2J\n");
  EXPECT_EQ(run({"domain", "list"}).out,
            "Common Names (3):\n  1. shop.example.com\n"
            "  2. evil\\x1b]0;owned\\a.example.com\n  3. bell\\a\\x1b[2J\n");
  EXPECT_EQ(run({"domain", "search", "EVIL"}).out,
            "Search results for 'EVIL' (1):\n  1. evil\\x1b]0;owned\\a.example.com\n");
  EXPECT_EQ(run({"domain", "search", "\x1b[2J"}).out,
            "Search results for '\\x1b[2J' (1):\n  1. bell\\a\\x1b[2J\n");
  EXPECT_EQ(run({"domain", "remove", "bell\x07\x1b[2J"}).out,
            "Removed 'bell\\a\\x1b[2J' from common names list.\n");
  EXPECT_EQ(run({"domain", "remove", "bell\x07\x1b[2J"}).out, "Common name 'bell\\a\\x1b[2J' not found.\n");
  EXPECT_EQ(ReadFileOr(cn_), "shop.example.com\nevil\x1b]0;owned\x07.example.com\n");
}

// Search matches any substring, ignoring case even for the non-ASCII `Ä`/`ä`, and lists results in
// file order. An empty keyword matches every name.
TEST_F(Catalogue, SearchMatchesAnyPieceIgnoringCase) {
  seed("shop.example.com\nother.test\nAPI.Example.com\nmail.example.org\nÄpfel.example.com\n");
  struct Case {
    std::string keyword, out;
  };
  const Case cases[] = {
      {"EXAMPLE",
       "Search results for 'EXAMPLE' (4):\n  1. shop.example.com\n  2. API.Example.com\n  3. "
       "mail.example.org\n"
       "  4. Äpfel.example.com\n"},
      {".test", "Search results for '.test' (1):\n  1. other.test\n"},
      {"",
       "Search results for '' (5):\n  1. shop.example.com\n  2. other.test\n  3. API.Example.com\n"
       "  4. mail.example.org\n  5. Äpfel.example.com\n"},
      {"äPFEL", "Search results for 'äPFEL' (1):\n  1. Äpfel.example.com\n"},
      {"nothing", "No common names matching 'nothing' found.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keyword);
    EXPECT_EQ(run({"domain", "search", c.keyword}).out, c.out);
  }
  WriteFile(cn_, "");
  // An empty list gets its own message, distinct from "no names matching".
  EXPECT_EQ(run({"domain", "search", "x"}).out, "No common names found.\n");
}

// Without HOME every command exits with status 1 before doing anything. The `y` on stdin would
// accept any question, and the working directory is the temporary home. So a `.config` built from
// a relative path would show up at the final check.
TEST_F(Catalogue, EveryCommandNeedsTheHomeDirectory) {
  const std::vector<std::vector<std::string>> commands = {
      {"domain", "list"},        {"domain", "add", "x"}, {"domain", "remove", "x"},
      {"domain", "search", "x"}, {"config", "show"},     {"config", "reset"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[1]);
    RunOptions o;
    o.args = args;
    o.unset_env = {"HOME"};
    o.stdin_data = "y\n";
    o.cwd = home_.path();
    auto r = testing_support::Run(o);
    EXPECT_EQ(r.out, "Error initializing paths: failed to get user home directory: $HOME is not defined\n");
    EXPECT_EQ(r.status, 1);
  }
  EXPECT_FALSE(PathExists(home_ / ".config")) << "nothing is created relative to the working directory";
}

TEST_F(Catalogue, ConfigShowPrintsTheFileAsStored) {
  const std::string head =
      "Current Configuration:\n  Config Directory: " + dir_ + "\n  Config File: " + dir_ + "/openssl.conf\n";
  // The answers fill the setup questions and decline the common-name intake. So openssl.conf is
  // made but cn.txt stays missing, which is why the next run asks again.
  RunKeyferry(home_.path(), {"domain", "list"}, "US\nCA\nSF\nAcme\nIT\nn\n");
  const std::string conf = ReadFileOr(dir_ + "/openssl.conf");
  EXPECT_EQ(std::count(conf.begin(), conf.end(), '\n'), 13);
  // `config show` prints the file unaltered, followed by one extra line feed.
  EXPECT_EQ(run({"config", "show"}, "n\n").out,
            "No common names found. Would you like to add some? [Y/n]: No changes made to '" + cn_ + "'.\n" +
                head + "\nOpenSSL Configuration:\n" + conf + "\n");

  // The edited file has CRLF line ends, trailing spaces and no final line feed, and all of it must
  // come back byte for byte.
  const std::string edited = "# by hand\r\nC = XX\r\n\r\n[ x ]   \nno final line feed";
  WriteFile(dir_ + "/openssl.conf", edited);
  WriteFile(cn_, "");
  EXPECT_EQ(run({"config", "show"}).out, head + "\nOpenSSL Configuration:\n" + edited + "\n");

  ::unlink((dir_ + "/openssl.conf").c_str());
  // Because something exists at the path, setup does not start; reading it then fails with status
  // 1.
  MakeDirs(dir_ + "/openssl.conf");  // present, so no question, but unreadable
  EXPECT_EQ(run({"config", "show"}, {}, 1).out,
            head + "Error reading config file: open " + dir_ + "/openssl.conf: not a regular file\n");
}

// The intake runs only when cn.txt is missing. With the file present, none of the typed lines are
// read and the list is unchanged. With it missing, both the startup question and the edit's own
// question are asked.
TEST_F(Catalogue, ConfigEditRunsTheIntakeOnlyForAMissingFile) {
  seed("keep.example.com\n");
  EXPECT_EQ(run({"config", "edit"}, "y\nnew.example.com\nEND\n").out,
            "Opening configuration for editing...\nConfiguration unchanged.\n");
  EXPECT_EQ(ReadFileOr(cn_), "keep.example.com\n");

  ::unlink(cn_.c_str());
  const std::string ask = "No common names found. Would you like to add some? [Y/n]: ";
  const std::string refused = "No changes made to '" + cn_ + "'.\n";
  EXPECT_EQ(run({"config", "edit"}, "n\nn\n").out, ask + refused + "Opening configuration for editing...\n" +
                                                       ask + refused + "Configuration unchanged.\n");
  EXPECT_FALSE(PathExists(cn_));

  // Both questions come up. The first is declined; the second gets an empty answer, which takes
  // the `Y` default. A lowercase `end` also closes the entry, and no editor starts because stdin
  // is not a terminal.
  EXPECT_EQ(run({"config", "edit"}, "n\n\nshop.example.com\nend\n").out,
            ask + refused + "Opening configuration for editing...\n" + ask +
                "Enter common names (one per line). Type 'END' on a new line to finish:\n"
                "Successfully added new content to '" +
                cn_ + "'.\nConfiguration updated successfully!\n");
  EXPECT_EQ(ReadFileOr(cn_), "shop.example.com\n");
}

// With the directory at mode 0555, the unprivileged run prints nothing between the first question
// and the edit. Only the edit's intake reports the failed open, with status 1.
TEST_F(Catalogue, ConfigEditReportsAFailedIntake) {
  seed("");
  ::unlink(cn_.c_str());
  GiveToUnprivileged(home_.path());
  ::chmod(dir_.c_str(), 0555);
  auto r = RunKeyferryUnprivileged(home_.path(), {"config", "edit"}, "y\ny\n");
  ::chmod(dir_.c_str(), 0755);
  const std::string ask = "No common names found. Would you like to add some? [Y/n]: ";
  EXPECT_EQ(r.out, ask + "Opening configuration for editing...\n" + ask +
                       "Error editing configuration: failed to open file '" + cn_ + "': open " + cn_ +
                       ": permission denied\n");
  EXPECT_EQ(r.status, 1);

  // Unlike the commands in EveryCommandNeedsTheHomeDirectory, `config edit` prints its opening
  // line first and reports the missing HOME as its own failure.
  RunOptions no_home;
  no_home.args = {"config", "edit"};
  no_home.unset_env = {"HOME"};
  RunResult without_home = testing_support::Run(no_home);
  EXPECT_EQ(
      without_home.out,
      "Opening configuration for editing...\n"
      "Error editing configuration: failed to get paths: failed to get user home directory: $HOME is not "
      "defined\n");
  EXPECT_EQ(without_home.status, 1);
}

// Each test starts from one domain directory holding one key.pem. That makes the question read "1
// domain directory and 1 private key"; cert.pem is not counted as a key.
class ConfigReset : public Catalogue {
 protected:
  void SetUp() override {
    seed("shop.example.com\n");
    WriteFile(dir_ + "/shop.example.com/key.pem", "private");
    WriteFile(dir_ + "/shop.example.com/cert.pem", "");
  }
  const std::string question_ = "This deletes " + dir_ +
                                " and everything in it: 1 domain directory and 1 private key.\n"
                                "Are you sure you want to reset the configuration? (y/N): ";
};

TEST_F(ConfigReset, AnythingButYKeepsEverything) {
  // Only `y` confirms. `yes`, `n`, an empty line, ` yy` and end of input all cancel with status 1
  // and delete nothing.
  for (std::optional<std::string> typed :
       {std::optional<std::string>("yes\n"), std::optional<std::string>("n\n"),
        std::optional<std::string>("\n"), std::optional<std::string>(" yy\n"),
        std::optional<std::string>()}) {
    // `value_or` labels the end-of-input case in the trace.
    SCOPED_TRACE(typed.value_or("<end of input>"));
    EXPECT_EQ(run({"config", "reset"}, typed, 1).out, question_ + "Reset cancelled.\n");
    EXPECT_EQ(ReadFileOr(cn_), "shop.example.com\n");
    EXPECT_EQ(ReadFileOr(dir_ + "/shop.example.com/key.pem"), "private");
  }
}

TEST_F(ConfigReset, YRemovesTheDirectoryAndRunsSetupAgain) {
  for (const char* answer : {"y\n", "  Y  \n"}) {
    SCOPED_TRACE(answer);
    // Seeded again on each pass, because the previous pass deleted what SetUp made.
    SetUp();
    // After the removal, setup runs again. The answers fill its five questions, and `n` declines
    // the intake, so cn.txt does not come back.
    auto r = run({"config", "reset"}, std::string(answer) + "DE\nBY\nMunich\nOrg\nOU\nn\n");
    EXPECT_EQ(r.out, question_ +
                         "Configuration file not found. Please provide the following details:\n"
                         "? Enter Country Code (C): ? Enter State/Province (ST): ? Enter Locality/City (L): "
                         "? Enter Organization (O): ? Enter Organizational Unit (OU): "
                         "No common names found. Would you like to add some? [Y/n]: No changes made to '" +
                         cn_ + "'.\nConfiguration reset successfully!\n");
    EXPECT_FALSE(PathExists(dir_ + "/shop.example.com"));
    EXPECT_FALSE(PathExists(cn_));
    EXPECT_TRUE(
        ReadFileOr(dir_ + "/openssl.conf").ends_with("C  = DE\nST = BY\nL  = Munich\nO  = Org\nOU = OU\n"));
  }
}

TEST_F(ConfigReset, AnAbandonedSetupStillReportsTheReset) {
  // Input ends after the first setup answer. The reset still reports success, leaves the directory
  // but no openssl.conf, and the next command starts setup over.
  auto r = run({"config", "reset"}, "y\nDE\n");
  EXPECT_TRUE(r.out.ends_with("? Enter State/Province (ST): Configuration reset successfully!\n")) << r.out;
  EXPECT_TRUE(PathExists(dir_));
  EXPECT_FALSE(PathExists(dir_ + "/openssl.conf"));
  EXPECT_TRUE(run({"domain", "list"}, "").out.starts_with("Configuration file not found."));
}

// Symbolic links inside the directory, one to a directory and one to a file, are removed as links.
// The keys and notes they point at stay intact.
TEST_F(ConfigReset, LinksInsideAreRemovedNotFollowed) {
  TempDir elsewhere;
  WriteFile(elsewhere / "keys/other.example.com/key.pem", "other private key");
  WriteFile(elsewhere / "notes.txt", "notes");
  ::symlink((elsewhere / "keys").c_str(), (dir_ + "/linked-keys").c_str());
  ::symlink((elsewhere / "notes.txt").c_str(), (dir_ + "/shop.example.com/notes.txt").c_str());
  auto r = run({"config", "reset"}, "y\nDE\nBY\nMunich\nOrg\nOU\nn\n");
  EXPECT_TRUE(r.out.ends_with("Configuration reset successfully!\n"));
  EXPECT_FALSE(PathExists(dir_ + "/linked-keys"));
  EXPECT_EQ(ReadFileOr(elsewhere / "keys/other.example.com/key.pem"), "other private key");
  EXPECT_EQ(ReadFileOr(elsewhere / "notes.txt"), "notes");
}

TEST_F(ConfigReset, APartialRemovalIsReportedAndSetupDoesNotRun) {
  WriteFile(dir_ + "/a.example.com/key.pem", "k");
  // The home is handed over before `sealed.example.com` is made, so that directory and its key
  // stay with the test's user.
  GiveToUnprivileged(home_.path());
  // One domain directory whose files the user may not delete.
  MakeDirs(dir_ + "/sealed.example.com");
  WriteFile(dir_ + "/sealed.example.com/key.pem", "sealed");
  if (::geteuid() != 0) ::chmod((dir_ + "/sealed.example.com").c_str(), 0555);
  // The count is 3 domain directories (shop, a, sealed) with one key each. The removal fails on
  // the sealed key; the other entries are gone all the same, and the output ends at the error with
  // no setup questions.
  auto r = RunKeyferryUnprivileged(home_.path(), {"config", "reset"}, "y\nDE\nBY\nMunich\nOrg\nOU\nn\n");
  ::chmod((dir_ + "/sealed.example.com").c_str(), 0755);
  EXPECT_EQ(r.out, "This deletes " + dir_ +
                       " and everything in it: 3 domain directories and 3 private keys.\n" +
                       "Are you sure you want to reset the configuration? (y/N): " +
                       "Error removing config directory: remove " + dir_ +
                       "/sealed.example.com/key.pem: permission denied\n");
  EXPECT_EQ(ReadFileOr(dir_ + "/sealed.example.com/key.pem"), "sealed");
  EXPECT_FALSE(PathExists(dir_ + "/a.example.com"));
  EXPECT_FALSE(PathExists(dir_ + "/shop.example.com"));
  EXPECT_FALSE(PathExists(dir_ + "/openssl.conf"));
  EXPECT_FALSE(PathExists(cn_));
}

// Another process (another user's, possibly) holds the lock: after a second one line says why
// nothing happens; once the lock is free the command goes on. Giving up after 30 s is a unit test.
TEST_F(Catalogue, AHeldLockIsWaitedForAndSaidSo) {
  seed("shop.example.com\n");
  // An exclusive flock on the config directory stands for another process changing the list.
  platform::Fd held(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  PtyOptions o;
  o.args = {"domain", "add", "late.example.com"};
  o.env["HOME"] = home_.path();
  PtyProcess p(o);
  // Through a pseudo-terminal, line ends arrive as `\r\n`.
  ASSERT_TRUE(
      p.WaitFor("Waiting for the lock on " + dir_ + ": another process is changing the common names...\r\n"));
  // Nothing is written while the lock is held.
  EXPECT_EQ(ReadFileOr(cn_), "shop.example.com\n");
  held.reset();
  ASSERT_TRUE(p.WaitFor("Added 'late.example.com' to common names list.\r\n"));
  EXPECT_EQ(p.Finish().status, 0);
  // WaitFor has already seen the message once, so equal first and last positions mean it appeared
  // exactly once.
  EXPECT_EQ(p.Output().find("Waiting"), p.Output().rfind("Waiting")) << "said once";
  EXPECT_EQ(ReadFileOr(cn_), "shop.example.com\nlate.example.com\n");
}

// The configuration commands where a person uses them: at a terminal.
class ConfigOnPty : public Catalogue {
 protected:
  // HOME is always the temporary home, and any HOME in `env` is overwritten. VISUAL and EDITOR are
  // unset unless the case gives them a value: those names are erased from the unset list.
  PtyProcess start(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    PtyOptions o;
    o.args = std::move(args);
    o.env = std::move(env);
    o.env["HOME"] = home_.path();
    o.unset_env = {"VISUAL", "EDITOR"};
    for (const auto& [name, value] : o.env) std::erase(o.unset_env, name);
    return PtyProcess(o);
  }
};

// The count covers keys in nested `previous` directories and legacy `.key` names, and treats an
// empty directory as a domain directory. That gives 3 directories and 3 keys. Answering `n`
// cancels with status 1.
TEST_F(ConfigOnPty, ResetNamesWhatItDeletesBeforeItAsks) {
  seed("shop.example.com\n");
  WriteFile(dir_ + "/shop.example.com/key.pem", "k");
  WriteFile(dir_ + "/shop.example.com/previous/20261201T000000Z/key.pem", "older k");
  WriteFile(dir_ + "/legacy.example.com/legacy.example.com.key", "legacy k");
  WriteFile(dir_ + "/legacy.example.com/legacy.example.com.crt", "");
  MakeDirs(dir_ + "/empty.example.com");
  PtyProcess p = start({"config", "reset"});
  ASSERT_TRUE(p.WaitFor("This deletes " + dir_ +
                        " and everything in it: 3 domain directories and 3 private keys.\r\n"
                        "Are you sure you want to reset the configuration? (y/N): "));
  p.Send("n\r");
  ASSERT_TRUE(p.WaitFor("Reset cancelled.\r\n"));
  EXPECT_EQ(p.Finish().status, 1);
  EXPECT_EQ(ReadFileOr(dir_ + "/shop.example.com/previous/20261201T000000Z/key.pem"), "older k");
}

// A fake editor records how it was started and may change the file it is given.
TEST_F(ConfigOnPty, EditOpensTheConfigurationFileInTheEditorOfTheEnvironment) {
  TempDir bin;
  const std::string log = bin / "log";
  auto editor = [&](const std::string& name, const std::string& then) {
    WriteFile(bin / name,
              "#!/bin/sh\n[ -t 0 ] && [ -t 1 ] && t=terminal || t=no-terminal\necho \"${0##*/} $* $t\" >> " +
                  log + "\n" + then + "\n",
              0755);
  };
  editor("append", "echo '# edited' >> \"$1\"");
  editor("look", ":");
  editor("vi", "echo '# edited by vi' >> \"$1\"");
  editor("fail", "exit 3");
  const std::string conf = dir_ + "/openssl.conf";
  // `bin` comes first in PATH, so the fake `vi` is found before any real one.
  const std::string path = bin.path() + ":/usr/bin:/bin";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string ran;    // the log line
    std::string last;   // the last line printed
    std::string added;  // what the file gained
    int status;
  };
  const std::string updated = "Configuration updated successfully!";
  // VISUAL wins over EDITOR, an EDITOR value is split into words, and an empty VISUAL falls
  // through to EDITOR. With neither set, `vi` runs. An editor's non-zero exit is an error with
  // status 1, and an untouched file is reported as unchanged.
  const Case cases[] = {
      {"VISUAL before EDITOR",
       {{"VISUAL", "append"}, {"EDITOR", "look"}},
       "append " + conf,
       updated,
       "# edited\n",
       0},
      {"EDITOR with its own words",
       {{"EDITOR", "look --wait -n"}},
       "look --wait -n " + conf,
       "Configuration unchanged.",
       "",
       0},
      {"an empty VISUAL counts as none",
       {{"VISUAL", ""}, {"EDITOR", "append"}},
       "append " + conf,
       updated,
       "# edited\n",
       0},
      {"vi without either", {}, "vi " + conf, updated, "# edited by vi\n", 0},
      {"an editor that fails",
       {{"VISUAL", "fail"}},
       "fail " + conf,
       "Error editing configuration: failed to run the editor \"fail\": exit status 3",
       "",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seed("shop.example.com\n");
    const std::string before = ReadFileOr(conf);
    ::unlink(log.c_str());
    std::map<std::string, std::string> env = c.env;
    env["PATH"] = path;
    PtyProcess p = start({"config", "edit"}, env);
    ASSERT_TRUE(p.WaitFor("Opening configuration for editing...\r\n"));
    ASSERT_TRUE(p.WaitFor(c.last + "\r\n"));
    EXPECT_EQ(p.Finish().status, c.status);
    // Every editor found a terminal on both stdin and stdout.
    EXPECT_EQ(ReadFileOr(log), c.ran + " terminal\n");
    EXPECT_EQ(ReadFileOr(conf), before + c.added);
  }

  // Without a terminal no editor is started.
  ::unlink(log.c_str());
  // With piped stdin no editor starts, so the log is never created, and the file is reported
  // unchanged.
  RunOptions o;
  o.args = {"config", "edit"};
  o.env = {{"HOME", home_.path()}, {"VISUAL", "append"}, {"PATH", path}};
  o.stdin_data = "";
  RunResult piped = testing_support::Run(o);
  EXPECT_EQ(piped.out, "Opening configuration for editing...\nConfiguration unchanged.\n");
  EXPECT_FALSE(PathExists(log));
}

}  // namespace
