// The two programs: which libraries each command maps, and what keyferry says when the helper
// program it starts for `new` and `deploy` is missing, broken, not to be trusted, or of another
// build. The dynamic loader's own report (LD_DEBUG=libs on standard error) tells what a run mapped.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/harness.h"

using namespace testing_support;
using testing::HasSubstr;
using testing::IsSupersetOf;
namespace fs = std::filesystem;

namespace {

constexpr char kDomain[] = "shop.example.com";

// The shared objects each process of a run initialised, by file name without the version after
// ".so", keyed by the pid the loader's report names.
std::map<std::string, std::set<std::string>> mappedLibraries(const std::string& ld_debug) {
  std::map<std::string, std::set<std::string>> mapped;
  std::istringstream in(ld_debug);
  for (std::string line; std::getline(in, line);) {
    const std::string marker = "calling init: ";
    size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    std::string pid = line.substr(0, line.find(':'));
    std::string name = fs::path(line.substr(at + marker.size())).filename();
    if (size_t so = name.find(".so"); so != std::string::npos) name.resize(so + 3);
    mapped[pid].insert(name);
  }
  return mapped;
}

// A home whose domain has a complete (empty) file set and whose SSH configuration names one
// host, so that deploy runs up to the check of the certificate files and stops there.
void seedDeploy(const TempDir& home) {
  SeedConfig(home.path(), std::string(kDomain) + "\n");
  for (const char* file : {"ca.pem", "cert.pem", "key.pem"}) {
    WriteFile(home / ".config/openssl/" + kDomain + "/" + file, "");
  }
  WriteFile(home / ".ssh/config", "Host web\n  HostName 127.0.0.1\n  Port 1\n");
}

const std::vector<std::string> kDeployArgs = {"deploy", "--host", "web", "--domain", kDomain};

RunResult run(const std::string& program, const TempDir& home, std::vector<std::string> args,
              std::map<std::string, std::string> env = {}) {
  RunOptions o;
  o.program = program;
  o.args = std::move(args);
  o.env = std::move(env);
  o.env["HOME"] = home.path();
  o.stdin_data = "y\n";
  return testing_support::Run(o);
}

TEST(Libraries, TheLightCommandsMapNeitherLibsshNorLibcrypto) {
  TempDir home;
  seedDeploy(home);
  const std::set<std::string> stack = {"libssh.so", "libcrypto.so", "libssl.so", "libgssapi_krb5.so",
                                       "libkrb5.so"};
  const std::vector<std::string> light[] = {{"--version"}, {"domain", "list"}, {"config", "show"}, {"--help"}};
  for (const auto& args : light) {
    SCOPED_TRACE(args[0]);
    RunResult r = run(KEYFERRY_BINARY, home, args, {{"LD_DEBUG", "libs"}});
    EXPECT_EQ(r.status, 0);
    auto mapped = mappedLibraries(r.err);
    ASSERT_EQ(mapped.size(), 1u) << "one process";
    const std::set<std::string>& libs = mapped.begin()->second;
    EXPECT_THAT(libs, testing::Contains("libc.so"));  // the report was read
    for (const std::string& lib : stack) EXPECT_FALSE(libs.contains(lib)) << lib;
  }
  // deploy runs in a second process, which maps them.
  RunResult deploy = run(KEYFERRY_BINARY, home, kDeployArgs, {{"LD_DEBUG", "libs"}});
  ASSERT_THAT(deploy.out, HasSubstr("Failed to check certificate files: certificate file "));
  auto mapped = mappedLibraries(deploy.err);
  ASSERT_EQ(mapped.size(), 2u);
  int with_stack = 0;
  for (const auto& [pid, libs] : mapped) {
    if (libs.contains("libssh.so")) {
      ++with_stack;
      EXPECT_THAT(libs, IsSupersetOf(stack));
    }
  }
  EXPECT_EQ(with_stack, 1);
}

// keyferry copied into <home>/opt/bin, its helper directory opt/lib/keyferry beside it, started
// through a link in another directory as from a bin directory on PATH: the helper is found from
// the program's real location.
struct Copy {
  fs::path program;  // the link
  fs::path helper;   // where the helper belongs
};
Copy copyProgram(const TempDir& home) {
  const fs::path opt = fs::canonical(home.path()) / "opt";
  fs::create_directories(opt / "bin");
  fs::create_directories(opt / "lib/keyferry");
  fs::copy_file(KEYFERRY_BINARY, opt / "bin/keyferry");
  fs::create_directories(home / "links");
  fs::create_symlink(opt / "bin/keyferry", home / "links/keyferry");
  return {home / "links/keyferry", opt / "lib/keyferry" / fs::path(KEYFERRY_HELPER_FILE).filename()};
}

void copyAs(const std::string& from, const fs::path& to, mode_t mode = 0755) {
  fs::copy_file(from, to);
  ::chmod(to.c_str(), mode);
}

TEST(HelperProgram, ABrokenOrUntrustedHelperIsOneLineAndNothingRuns) {
  const std::string real = KEYFERRY_HELPER_FILE;
  struct Row {
    std::string name;
    std::function<void(const fs::path&)> place;
    std::function<std::string(const fs::path&)> line;  // what keyferry says; "" when the helper runs
  };
  const Row rows[] = {
      {"missing", [](const fs::path&) {},
       [](const fs::path& p) { return "cannot run the helper program: " + p.string() + " does not exist"; }},
      {"not executable", [&](const fs::path& p) { copyAs(real, p, 0644); },
       [](const fs::path& p) { return "cannot run the helper program: " + p.string() + " is not executable"; }},
      {"empty", [](const fs::path& p) { WriteFile(p, "", 0755); },
       [](const fs::path& p) {
         return "cannot run the helper program: " + p.string() + " is damaged: it is empty";
       }},
      {"garbage", [](const fs::path& p) { WriteFile(p, std::string(4096, 'x'), 0755); },
       [](const fs::path& p) {
         return "cannot run the helper program: " + p.string() + " is damaged: it is not an executable";
       }},
      {"cut short",
       [&](const fs::path& p) {
         copyAs(real, p);
         fs::resize_file(p, fs::file_size(p) / 2);
       },
       [](const fs::path& p) {
         return "cannot run the helper program: " + p.string() + " is damaged: it is cut short";
       }},
      {"a FIFO", [](const fs::path& p) { ::mkfifo(p.c_str(), 0755); },
       [](const fs::path& p) { return "cannot run the helper program: " + p.string() + " is not a regular file"; }},
      {"a symbolic link", [&](const fs::path& p) { fs::create_symlink(real, p); },
       [](const fs::path& p) { return "cannot run the helper program: " + p.string() + " is a symbolic link"; }},
      {"writable by others", [&](const fs::path& p) { copyAs(real, p, 0777); },
       [](const fs::path& p) {
         return "cannot run the helper program: \"" + p.string() + "\" may be written by other users (mode 0777)";
       }},
      {"in a directory others may write to",
       [&](const fs::path& p) {
         copyAs(real, p);
         ::chmod(p.parent_path().c_str(), 01777);
       },
       [](const fs::path& p) {
         return "cannot run the helper program: \"" + p.parent_path().string() +
                "\" may be written by other users (mode 1777)";
       }},
      {"of another build", [](const fs::path& p) { copyAs(OTHER_BUILD_HELPER, p); },
       [](const fs::path& p) { return p.string() + " belongs to another build of keyferry"; }},
      {"dying of a signal", [](const fs::path& p) { copyAs(CRASHING_HELPER, p); },
       [](const fs::path& p) {
         return "the helper program " + p.string() + " ended with SIGSEGV (segmentation fault)";
       }},
      {"in place", [&](const fs::path& p) { copyAs(real, p); }, [](const fs::path&) { return std::string(); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir home;
    seedDeploy(home);
    const Copy copy = copyProgram(home);
    row.place(copy.helper);
    RunResult r = run(copy.program, home, kDeployArgs);
    const std::string line = row.line(copy.helper);
    if (line.empty()) {
      EXPECT_THAT(r.out, HasSubstr("Failed to check certificate files: certificate file "));
    } else {
      EXPECT_EQ(r.out, "Error: " + line + "\n");
    }
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "");
  }
}

TEST(HelperProgram, AHelperOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  TempDir home;
  seedDeploy(home);
  const Copy copy = copyProgram(home);
  copyAs(KEYFERRY_HELPER_FILE, copy.helper);
  ASSERT_EQ(::chown(copy.helper.c_str(), 65534, 65534), 0);
  RunResult r = run(copy.program, home, kDeployArgs);
  EXPECT_EQ(r.out, "Error: cannot run the helper program: \"" + copy.helper.string() +
                       "\" belongs to another user (uid 65534)\n");
  EXPECT_EQ(r.status, 1);
}

// The helper checks the build id it is given before it does anything else.
TEST(HelperProgram, RefusesAForeignBuildIdAndARunOfItsOwn) {
  TempDir home;
  SeedConfig(home.path());
  const std::string self = fs::canonical(KEYFERRY_HELPER_FILE).string();
  RunResult alone = run(KEYFERRY_HELPER_FILE, home, {});
  EXPECT_EQ(alone.out, "Error: " + self + " is started by keyferry, not on its own\n");
  EXPECT_EQ(alone.status, 1);
  RunResult foreign = run(KEYFERRY_HELPER_FILE, home, {"0.0.1-0000000000000000", "domain", "list"});
  EXPECT_EQ(foreign.out, "Error: " + self + " belongs to another build of keyferry\n");
  EXPECT_EQ(foreign.status, 1);
}

}  // namespace
