// The libraries each command maps, and what deploy says when the module it loads is missing or
// broken. The dynamic loader's own report (LD_DEBUG=libs on standard error) tells what a run
// mapped.
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/harness.h"

using namespace testing_support;
using testing::IsEmpty;
using testing::IsSupersetOf;
namespace fs = std::filesystem;

namespace {

constexpr char kDomain[] = "shop.example.com";

// The shared objects a run initialised, by file name without the version after ".so": those
// of the program's start, and those loaded later (dlopen).
struct Mapped {
  std::set<std::string> at_start;
  std::set<std::string> later;
};

Mapped mappedLibraries(const std::string& ld_debug) {
  Mapped mapped;
  bool started = false;
  std::istringstream in(ld_debug);
  for (std::string line; std::getline(in, line);) {
    if (line.find("transferring control:") != std::string::npos) started = true;
    const std::string marker = "calling init: ";
    size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    std::string name = fs::path(line.substr(at + marker.size())).filename();
    if (size_t so = name.find(".so"); so != std::string::npos) name.resize(so + 3);
    (started ? mapped.later : mapped.at_start).insert(name);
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

std::string deploySummary() {
  return std::string("\n=== SSL Certificate Deployment ===\n") +
         "Host: web (@127.0.0.1:1)\n"
         "Domain: shop.example.com\n"
         "Server Type: httpd\n"
         "\n"
         "Remote paths:\n"
         "  CA:  /etc/httpd/conf/ssl.ca/shop.example.com.ca\n"
         "  CRT: /etc/httpd/conf/ssl.crt/shop.example.com.crt\n"
         "  KEY: /etc/httpd/conf/ssl.key/shop.example.com.key\n";
}

RunResult runTraced(const std::string& program, const TempDir& home, std::vector<std::string> args) {
  RunOptions o;
  o.program = program;
  o.args = std::move(args);
  o.env = {{"HOME", home.path()}, {"LD_DEBUG", "libs"}};
  return Run(o);
}

TEST(Libraries, OnlyDeployMapsTheSSHAndCryptoLibraries) {
  TempDir home;
  seedDeploy(home);
  RunResult deploy = runTraced(KEYFERRY_BINARY, home, kDeployArgs);
  ASSERT_THAT(deploy.out, testing::HasSubstr("Failed to check certificate files: certificate file "));
  // What the module brought in: itself, libssh, libcrypto and what they need, Kerberos included.
  const std::set<std::string> stack = mappedLibraries(deploy.err).later;
  ASSERT_THAT(stack, IsSupersetOf({"ssh.so", "libssh.so", "libcrypto.so", "libgssapi_krb5.so", "libkrb5.so"}));

  const std::vector<std::string> light[] = {{"--version"}, {"domain", "list"}, {"config", "show"}};
  for (const auto& args : light) {
    SCOPED_TRACE(args[0]);
    RunResult r = runTraced(KEYFERRY_BINARY, home, args);
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, testing::Not(IsEmpty()));
    Mapped m = mappedLibraries(r.err);
    EXPECT_THAT(m.at_start, testing::Contains("libc.so"));  // the report was read
    EXPECT_THAT(m.later, IsEmpty());
    for (const std::string& lib : stack) EXPECT_FALSE(m.at_start.contains(lib)) << lib;
  }
}

// keyferry copied into a bin directory of its own, with its module directory beside it as the
// row makes it; the module is found from the program's real location.
TEST(SSHModule, MissingOrBrokenModuleEndsDeployWithOneLineBeforeTheConfirmation) {
  const fs::path built_module = fs::path(KEYFERRY_BINARY).parent_path() / KEYFERRY_MODULE_DIR / "ssh.so";
  ASSERT_TRUE(fs::exists(built_module)) << built_module;
  struct Row {
    std::string name;
    std::function<void(const fs::path& module)> place;
    std::string reason;  // empty: the module loads
  };
  const Row rows[] = {
      {"missing", [](const fs::path&) {}, "no such file or directory"},
      {"empty", [](const fs::path& m) { WriteFile(m, ""); }, "file too short"},
      {"not a shared object", [](const fs::path& m) { WriteFile(m, std::string(4096, 'x')); }, "invalid ELF header"},
      {"of another build", [](const fs::path& m) { fs::copy_file(OTHER_BUILD_MODULE, m); },
       "it belongs to another build of keyferry"},
      {"in place", [&](const fs::path& m) { fs::copy_file(built_module, m); }, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir home;
    seedDeploy(home);
    const fs::path root = fs::canonical(home.path()) / "opt";
    fs::create_directories(root / "bin");
    fs::create_directories(root / "bin" / KEYFERRY_MODULE_DIR);
    fs::copy_file(KEYFERRY_BINARY, root / "bin/keyferry");
    const fs::path module = (root / "bin" / KEYFERRY_MODULE_DIR).lexically_normal() / "ssh.so";
    row.place(module);
    // Started through a link in another directory, as from a bin directory on PATH.
    fs::create_directories(home / "links");
    fs::create_symlink(root / "bin/keyferry", home / "links/keyferry");

    RunOptions o;
    o.program = home / "links/keyferry";
    o.args = kDeployArgs;
    o.env = {{"HOME", home.path()}};
    o.stdin_data = "y\n";
    RunResult r = testing_support::Run(o);
    const std::string failure =
        row.reason.empty()
            ? "certificate file " + home / ".config/openssl/shop.example.com/cert.pem" + " holds no PEM certificate"
            : "failed to load " + module.string() + ": " + row.reason;
    EXPECT_EQ(r.out, deploySummary() + "Failed to check certificate files: " + failure + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

}  // namespace
