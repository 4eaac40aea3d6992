// The libraries each command maps, and what deploy and new say when the module they load is
// missing or broken. The dynamic loader's own report (LD_DEBUG=libs on standard error) tells
// what a run mapped.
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
const std::vector<std::string> kNewArgs = {"new",     "--no-interactive",  "--cn",       kDomain,
                                           "--email", "admin@example.com", "--key-size", "1024"};

const std::string kDeploySummary =
    "\n=== SSL Certificate Deployment ===\n"
    "Host: web (@127.0.0.1:1)\n"
    "Domain: shop.example.com\n"
    "Server Type: httpd\n"
    "\n"
    "Remote paths:\n"
    "  CA:  /etc/httpd/conf/ssl.ca/shop.example.com.ca\n"
    "  CRT: /etc/httpd/conf/ssl.crt/shop.example.com.crt\n"
    "  KEY: /etc/httpd/conf/ssl.key/shop.example.com.key\n";

RunResult run(const std::string& program, const TempDir& home, std::vector<std::string> args,
              std::map<std::string, std::string> env = {}) {
  RunOptions o;
  o.program = program;
  o.args = std::move(args);
  o.env = std::move(env);
  o.env["HOME"] = home.path();
  return testing_support::Run(o);
}

const fs::path kBuiltModules = fs::path(KEYFERRY_BINARY).parent_path() / KEYFERRY_MODULE_DIR;

// keyferry copied into <home>/opt/bin with an empty module directory where it looks for one,
// to be started through a link in another directory, as from a bin directory on PATH: the
// modules are found from the program's real location.
struct Copy {
  fs::path program;  // the link
  fs::path modules;
};
Copy copyProgram(const TempDir& home) {
  const fs::path bin = fs::canonical(home.path()) / "opt/bin";
  const fs::path modules = (bin / KEYFERRY_MODULE_DIR).lexically_normal();
  fs::create_directories(bin);
  fs::create_directories(modules);
  fs::copy_file(KEYFERRY_BINARY, bin / "keyferry");
  fs::create_directories(home / "links");
  fs::create_symlink(bin / "keyferry", home / "links/keyferry");
  return {home / "links/keyferry", modules};
}

// The stand-ins for a module file: each fills `path` or leaves it missing.
using Place = std::function<void(const fs::path& path)>;
void missing(const fs::path&) {}
void empty(const fs::path& path) { WriteFile(path, ""); }
void garbage(const fs::path& path) { WriteFile(path, std::string(4096, 'x')); }
Place copyOf(const fs::path& from) {
  return [from](const fs::path& path) { fs::copy_file(from, path); };
}

// One case of a module file and the reason its loading fails with.
struct ModuleCase {
  std::string name;
  Place place;
  std::string reason;  // empty: the module loads
};

TEST(Libraries, OnlyDeployMapsTheSSHAndCryptoLibraries) {
  TempDir home;
  seedDeploy(home);
  RunResult deploy = run(KEYFERRY_BINARY, home, kDeployArgs, {{"LD_DEBUG", "libs"}});
  ASSERT_THAT(deploy.out, HasSubstr("Failed to check certificate files: certificate file "));
  // What the module brought in: itself, libssh, libcrypto and what they need, Kerberos included.
  const std::set<std::string> stack = mappedLibraries(deploy.err).later;
  ASSERT_THAT(stack,
              IsSupersetOf({"ssh.so", "libssh.so", "libcrypto.so", "libgssapi_krb5.so", "libkrb5.so"}));

  const std::vector<std::string> light[] = {{"--version"}, {"domain", "list"}, {"config", "show"}};
  for (const auto& args : light) {
    SCOPED_TRACE(args[0]);
    RunResult r = run(KEYFERRY_BINARY, home, args, {{"LD_DEBUG", "libs"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, testing::Not(IsEmpty()));
    Mapped m = mappedLibraries(r.err);
    EXPECT_THAT(m.at_start, testing::Contains("libc.so"));  // the report was read
    EXPECT_THAT(m.later, IsEmpty());
    for (const std::string& lib : stack) EXPECT_FALSE(m.at_start.contains(lib)) << lib;
  }
}

// new loads libcrypto for its checks once openssl has run, and never the SSH libraries.
TEST(Libraries, NewMapsLibcryptoOnlyAfterOpensslAndNeverLibssh) {
  TempDir home;
  SeedConfig(home.path());
  WriteFile(home / "failing/openssl", "#!/bin/sh\nexit 3\n", 0755);
  const std::string path = std::getenv("PATH");

  RunResult failed =
      run(KEYFERRY_BINARY, home, kNewArgs, {{"LD_DEBUG", "libs"}, {"PATH", home / "failing:" + path}});
  ASSERT_THAT(failed.out, HasSubstr("Error executing OpenSSL: exit status 3\n"));
  EXPECT_THAT(mappedLibraries(failed.err).later, IsEmpty());

  RunResult made = run(KEYFERRY_BINARY, home, kNewArgs, {{"LD_DEBUG", "libs"}});
  ASSERT_THAT(made.out, HasSubstr("--- CSR generated successfully!\n"));
  Mapped m = mappedLibraries(made.err);
  EXPECT_THAT(m.later, IsSupersetOf({"crypto.so", "libcrypto.so"}));
  for (const char* lib : {"ssh.so", "libssh.so", "libgssapi_krb5.so", "libkrb5.so"}) {
    EXPECT_FALSE(m.later.contains(lib) || m.at_start.contains(lib)) << lib;
  }
}

TEST(SSHModule, MissingOrBrokenModuleEndsDeployWithOneLineBeforeTheConfirmation) {
  const ModuleCase rows[] = {
      {"missing", missing, "no such file or directory"},
      {"empty", empty, "file too short"},
      {"not a shared object", garbage, "invalid ELF header"},
      {"the crypto module", copyOf(kBuiltModules / "crypto.so"), "undefined symbol: keyferry_ssh_module"},
      {"of another build", copyOf(OTHER_BUILD_MODULE), "it belongs to another build of keyferry"},
      {"in place", copyOf(kBuiltModules / "ssh.so"), ""},
  };
  for (const ModuleCase& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir home;
    seedDeploy(home);
    const Copy copy = copyProgram(home);
    row.place(copy.modules / "ssh.so");

    RunOptions o;
    o.program = copy.program;
    o.args = kDeployArgs;
    o.env = {{"HOME", home.path()}};
    o.stdin_data = "y\n";
    RunResult r = testing_support::Run(o);
    const std::string failure =
        row.reason.empty() ? "certificate file " + home / ".config/openssl/shop.example.com/cert.pem" +
                                 " holds no PEM certificate"
                           : "failed to load " + (copy.modules / "ssh.so").string() + ": " + row.reason;
    EXPECT_EQ(r.out, kDeploySummary + "Failed to check certificate files: " + failure + "\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// The key and CSR openssl made are not put in place unchecked: the run fails with one line and
// leaves the domain directory as it was.
TEST(CryptoModule, MissingOrBrokenModuleFailsNewAfterOpensslWithOneLine) {
  const ModuleCase rows[] = {
      {"missing", missing, "no such file or directory"},
      {"empty", empty, "file too short"},
      {"the SSH module", copyOf(kBuiltModules / "ssh.so"), "undefined symbol: keyferry_crypto_module"},
  };
  for (const ModuleCase& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir home;
    SeedConfig(home.path());
    const std::string dir = home / ".config/openssl/shop.example.com";
    WriteFile(dir + "/key.pem", "old key\n", 0600);
    const Copy copy = copyProgram(home);
    row.place(copy.modules / "crypto.so");

    RunResult r = run(copy.program, home, kNewArgs);
    EXPECT_THAT(r.out, testing::EndsWith(
                           "Generating CSR and private key... Failed!\n"
                           "Error executing OpenSSL: failed to check the new key and CSR: failed to load " +
                           (copy.modules / "crypto.so").string() + ": " + row.reason + "\n"));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(ReadFileOr(dir + "/key.pem"), "old key\n");
    EXPECT_FALSE(PathExists(dir + "/shop.example.com.csr"));
  }
}

}  // namespace
