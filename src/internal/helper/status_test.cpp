/*
 * Tests how a domain's status is gathered from its directory under a configuration root, how
 * domain directories are listed and named, how a check endpoint and an expiry window are chosen,
 * and how checks run on several workers. Real key, certificate and CSR files come from the openssl
 * command once per process through material(). Each test then writes files into a fresh TempDir,
 * sets modification times where age matters, and calls the function under test on it. Enum results
 * are compared as ints so that a failure prints their values.
 */
#include "internal/helper/status.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os.h"
#include "support/harness.h"
#include "support/sshd.h"

namespace internal {
namespace {

using testing_support::MakeDirs;
using testing_support::Openssl;
using testing_support::ReadFileOr;
using testing_support::TempDir;
using testing_support::WriteFile;

// Two EC keys (quick to make), a certificate of the first, and a CSR.
class Material {
 public:
  // Makes two P-256 keys, a self-signed certificate of key.pem valid for 10 days and a CSR of the
  // same key; other.pem only supplies a key that does not match.
  Material() {
    for (const char* k : {"key.pem", "other.pem"}) {
      Openssl({"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", dir_ / k});
    }
    Openssl({"req", "-x509", "-key", dir_ / "key.pem", "-out", dir_ / "cert.pem", "-subj", "/CN=shop.example.com",
             "-days", "10"});
    Openssl({"req", "-new", "-key", dir_ / "key.pem", "-out", dir_ / "r.csr", "-subj", "/CN=shop.example.com"});
    // openssl prints a label, '=' and the colon-separated hex followed by a line feed; keeping
    // what follows '=' and dropping the last character leaves just the hex, the form GatherStatus
    // is expected to report.
    fingerprint = Openssl({"x509", "-in", dir_ / "cert.pem", "-noout", "-fingerprint", "-sha256"});
    fingerprint = fingerprint.substr(fingerprint.find('=') + 1);
    fingerprint.pop_back();
  }
  std::string File(const std::string& name) const { return ReadFileOr(dir_ / name); }
  std::string fingerprint;

 private:
  TempDir dir_;
};

// A function-local static, so the openssl commands run once, on first use, and the files stay in
// their TempDir until the process exits; tests only read them.
const Material& material() {
  static const Material m;
  return m;
}

// Sets the modification time of the file to `seconds` after the epoch.
void setTime(const std::string& path, std::time_t seconds) {
  // Index 0 is the access time and 1 the modification time; both get the same value.
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// One valid deployments.txt line; only the time, the host alias and the sha256 vary between calls.
std::string record(const std::string& time, const std::string& host, const std::string& sha256) {
  return time + " host=" + host + " address=root@10.0.0.1:22 server=nginx ca=/c crt=/r key=/k tls-port=443 sha256=" +
         sha256 + " expires=2027-01-01T00:00:00Z\n";
}

TEST(StatusGather, WhatADirectoryHolds) {
  const Material& m = material();
  const std::string cert = m.File("cert.pem"), key = m.File("key.pem"), other = m.File("other.pem"),
                    csr = m.File("r.csr");
  struct File {
    std::string name, content;
    // Every file shares this time unless a case gives another, so a CSR's age relative to the
    // certificate differs only where a case means it to.
    std::time_t mtime = 1'700'000'000;
  };
  struct Case {
    std::string name;
    std::vector<File> files;
    bool cert = true, legacy = false;
    std::string cert_problem;
    KeyState key = KeyState::kMatch;
    CsrState csr = CsrState::kNone;
  };
  const std::string d = "shop.example.com";
  // Defaults expect a readable certificate, a matching key and no CSR. A CSR counts as older when
  // its time equals the certificate's; without a certificate a CSR is waiting and a key merely
  // present. An empty cert.pem is no certificate yet no problem, while text without PEM is a
  // problem. Legacy names are the domain followed by .crt, .key, .ca and .csr.
  const Case cases[] = {
      {.name = "certificate, its key, an older CSR",
       .files = {{"cert.pem", cert, 1'700'000'100}, {"key.pem", key}, {d + ".csr", csr}, {"ca.pem", cert}},
       .csr = CsrState::kOlder},
      {.name = "a CSR newer than the certificate",
       .files = {{"cert.pem", cert}, {"key.pem", key}, {d + ".csr", csr, 1'700'000'001}},
       .csr = CsrState::kWaiting},
      {.name = "a CSR of the same time", .files = {{"cert.pem", cert}, {"key.pem", key}, {d + ".csr", csr}},
       .csr = CsrState::kOlder},
      {.name = "key and CSR only",
       .files = {{"key.pem", key}, {d + ".csr", csr}},
       .cert = false,
       .key = KeyState::kPresent,
       .csr = CsrState::kWaiting},
      {.name = "the empty certificate file of new",
       .files = {{"key.pem", key}, {d + ".csr", csr}, {"cert.pem", "", 1'700'000'100}, {"ca.pem", ""}},
       .cert = false,
       .key = KeyState::kPresent,
       .csr = CsrState::kWaiting},
      {.name = "another key", .files = {{"cert.pem", cert}, {"key.pem", other}}, .key = KeyState::kMismatch},
      {.name = "no key", .files = {{"cert.pem", cert}}, .key = KeyState::kMissing},
      {.name = "no certificate in the certificate file",
       .files = {{"cert.pem", "not a certificate\n"}, {"key.pem", key}},
       .cert = false,
       .cert_problem = "certificate file {dir}/cert.pem holds no PEM certificate",
       .key = KeyState::kPresent},
      {.name = "legacy names",
       .files = {{d + ".crt", cert}, {d + ".key", key}, {d + ".ca", cert}, {d + ".csr", csr}},
       .legacy = true,
       .csr = CsrState::kOlder},
      {.name = "legacy certificate only", .files = {{d + ".crt", cert}}, .legacy = true, .key = KeyState::kMissing},
      // A new set, even a partial one, is preferred over legacy files beside it.
      {.name = "new key beside legacy files",
       .files = {{"key.pem", key}, {d + ".crt", cert}, {d + ".key", other}},
       .cert = false,
       .key = KeyState::kPresent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root per case, so no file from one case is seen by the next.
    TempDir config;
    const std::string dir = config / d;
    MakeDirs(dir);
    for (const File& f : c.files) {
      WriteFile(dir + "/" + f.name, f.content, 0600);
      // Set after writing, since writing the content would move the modification time again.
      setTime(dir + "/" + f.name, f.mtime);
    }
    DomainStatus s = GatherStatus(config.path(), d);
    EXPECT_EQ(s.name, d);
    EXPECT_EQ(s.dir, dir);
    EXPECT_EQ(s.cert.has_value(), c.cert);
    if (s.cert) {
      EXPECT_EQ(s.cert->fingerprint, m.fingerprint);
    }
    std::string want_problem = c.cert_problem;
    // The directory is known only once the case's TempDir exists, so "{dir}", 5 characters, marks
    // its place in the expected message.
    if (auto at = want_problem.find("{dir}"); at != std::string::npos) want_problem.replace(at, 5, dir);
    EXPECT_EQ(s.cert_problem, want_problem);
    EXPECT_EQ(s.legacy, c.legacy);
    EXPECT_EQ(static_cast<int>(s.key), static_cast<int>(c.key));
    EXPECT_EQ(static_cast<int>(s.csr), static_cast<int>(c.csr));
    // No deployments.txt is written, so there are no hosts and no warnings.
    EXPECT_TRUE(s.hosts.empty());
    EXPECT_TRUE(s.warnings.empty());
  }
}

// An empty key.pem beside a certificate is not a missing key: it is unreadable, and the reason
// names the file.
TEST(StatusGather, UnreadableKeySaysWhy) {
  const Material& m = material();
  TempDir config;
  const std::string dir = config / "shop.example.com";
  MakeDirs(dir);
  WriteFile(dir + "/cert.pem", m.File("cert.pem"));
  WriteFile(dir + "/key.pem", "", 0600);
  DomainStatus s = GatherStatus(config.path(), "shop.example.com");
  EXPECT_EQ(static_cast<int>(s.key), static_cast<int>(KeyState::kUnreadable));
  EXPECT_EQ(s.key_problem, "key file " + dir + "/key.pem holds no PEM private key");
}

// Each host keeps only its latest record, so web1 is outdated although its first record matched; a
// damaged line is skipped with one warning, and fingerprints are compared without regard to case.
TEST(StatusGather, HostsFromTheRecordsAgainstTheCertificate) {
  const Material& m = material();
  TempDir config;
  const std::string dir = config / "shop.example.com";
  MakeDirs(dir);
  WriteFile(dir + "/cert.pem", m.File("cert.pem"));
  WriteFile(dir + "/key.pem", m.File("key.pem"), 0600);
  std::string lower = m.fingerprint;
  // Lowercases the hex so the web3 record differs from the certificate's fingerprint only in case.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  WriteFile(dir + "/deployments.txt",
            record("2026-12-01T10:00:00Z", "web1", m.fingerprint) +            // current, then outdated
                record("2026-12-02T10:00:00Z", "web2", "AB:CD") +             // outdated
                "2026-12-03T10:00:00Z host=web3 garbage\n" +                  // damaged
                record("2026-12-04T10:00:00Z", "web1", "AB:CD") +             // web1's latest
                record("2026-12-05T10:00:00Z", "web3", lower));               // case does not matter
  DomainStatus s = GatherStatus(config.path(), "shop.example.com");
  ASSERT_EQ(s.hosts.size(), 3u);
  EXPECT_EQ(s.hosts[0].record.host, "web1");
  EXPECT_EQ(s.hosts[0].record.time, *ParseIsoTime("2026-12-04T10:00:00Z"));
  EXPECT_EQ(static_cast<int>(s.hosts[0].state), static_cast<int>(HostState::kOutdated));
  EXPECT_EQ(s.hosts[1].record.host, "web2");
  EXPECT_EQ(static_cast<int>(s.hosts[1].state), static_cast<int>(HostState::kOutdated));
  EXPECT_EQ(s.hosts[2].record.host, "web3");
  EXPECT_EQ(static_cast<int>(s.hosts[2].state), static_cast<int>(HostState::kCurrent));
  ASSERT_EQ(s.warnings.size(), 1u);
  // Only the start of the warning is pinned; rfind from position 0 tests for a prefix.
  EXPECT_EQ(s.warnings[0].rfind("Skipping line 3 of " + dir + "/deployments.txt: ", 0), 0u) << s.warnings[0];

  // Without a certificate nothing is current or outdated.
  WriteFile(dir + "/cert.pem", "");
  s = GatherStatus(config.path(), "shop.example.com");
  ASSERT_EQ(s.hosts.size(), 3u);
  for (const HostStatus& h : s.hosts) EXPECT_EQ(static_cast<int>(h.state), static_cast<int>(HostState::kUnknown));
}

// A directory counts when it holds cert.pem, key.pem, or a .csr, .crt or .key file named after the
// directory; ca.pem alone, a CSR of another name, only deployments.txt, an empty directory, a
// symlink and a plain file do not. Hidden names count, and the expected list is in byte order.
TEST(StatusDomains, DirectoriesWithACertificateKeyOrCsr) {
  TempDir config;
  auto put = [&](const std::string& dir, const std::string& file) {
    MakeDirs(config / dir);
    // The content is never parsed here; only the file's name matters.
    if (!file.empty()) WriteFile(config / (dir + "/" + file), "x");
  };
  put("c.example.com", "cert.pem");
  put("k.example.com", "key.pem");
  put("r.example.com", "r.example.com.csr");
  put("legacy-crt", "legacy-crt.crt");
  put("legacy-key", "legacy-key.key");
  put(".hidden", "cert.pem");
  put("ca-only", "ca.pem");
  put("foreign-csr", "other.csr");
  put("empty", "");
  put("records-only", "deployments.txt");
  // A relative link to a real domain directory, which must still not be listed.
  ASSERT_EQ(::symlink("c.example.com", (config / "link.example.com").c_str()), 0);
  WriteFile(config / "cn.txt", "c.example.com\n");
  auto found = StatusDomains(config.path());
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(*found, (std::vector<std::string>{".hidden", "c.example.com", "k.example.com", "legacy-crt",
                                              "legacy-key", "r.example.com"}));

  for (const std::string& name : *found) EXPECT_TRUE(IsStatusDomain(config.path(), name)) << name;
  // This path reaches a real domain directory through the parent, yet it is refused like every
  // name with a slash, an empty name, "." and "..".
  const std::string through_parent = "../" + config.path().substr(config.path().rfind('/') + 1) + "/c.example.com";
  for (const std::string& name : std::vector<std::string>{"ca-only", "empty", "link.example.com", "cn.txt", "missing",
                                                          "", ".", "..", "c.example.com/", through_parent}) {
    EXPECT_FALSE(IsStatusDomain(config.path(), name)) << name;
  }
  // 15 characters: the 13 of c.example.com, a NUL and an x, so a name that a C call would cut
  // short at the NUL is refused.
  EXPECT_FALSE(IsStatusDomain(config.path(), std::string("c.example.com\0x", 15)));

  // A root that does not exist means no domains rather than an error; a root that is a plain file
  // is an error.
  auto none = StatusDomains(config / "missing");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto not_dir = StatusDomains(config / "cn.txt");
  EXPECT_FALSE(not_dir.has_value());
}

// Many directories are read on several threads; each status still lands at its name's place.
TEST(StatusDomains, GatherAllKeepsTheOrder) {
  TempDir config;
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) {
    names.push_back("host" + std::to_string(1000 + i) + ".example.com");
    MakeDirs(config / names.back());
    if (i % 3 == 0) WriteFile(config / (names.back() + "/key.pem"), "key", 0600);
    if (i % 3 == 1) WriteFile(config / (names.back() + "/" + names.back() + ".csr"), "csr");
  }
  const std::vector<DomainStatus> all = GatherAll(config.path(), names);
  ASSERT_EQ(all.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(all[i].name, names[i]);
    EXPECT_EQ(static_cast<int>(all[i].key), static_cast<int>(i % 3 == 0 ? KeyState::kPresent : KeyState::kMissing));
    EXPECT_EQ(static_cast<int>(all[i].csr), static_cast<int>(i % 3 == 1 ? CsrState::kWaiting : CsrState::kNone));
  }
}

// The host comes from the option, then the recorded tls_host, then the address, and finally
// localhost; the port from the option, else the record. An empty or zero option means unset, and
// server_name is always the domain.
TEST(StatusCheck, EndpointAndExpiry) {
  DeployRecord r{.host = "web1", .address = "10.0.0.1", .tls_port = 8443};
  struct Case {
    std::string name;
    DeployRecord record;
    CheckOptions options;
    std::string host;
    int port;
  };
  DeployRecord with_tls_host = r;
  with_tls_host.tls_host = "www.example.com";
  DeployRecord no_address = r;
  no_address.address = "";
  const Case cases[] = {
      {"as recorded", r, {}, "10.0.0.1", 8443},
      {"recorded TLS host", with_tls_host, {}, "www.example.com", 8443},
      {"no address", no_address, {}, "localhost", 8443},
      {"flags override", with_tls_host, {.tls_host = "127.0.0.2", .tls_port = 9443}, "127.0.0.2", 9443},
      {"only the port", with_tls_host, {.tls_port = 443}, "www.example.com", 443},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsEndpoint e = CheckEndpoint("shop.example.com", c.record, c.options);
    EXPECT_EQ(e.host, c.host);
    EXPECT_EQ(e.port, c.port);
    EXPECT_EQ(e.server_name, "shop.example.com");
  }

  const std::int64_t now = 1'800'000'000, day = 24 * 60 * 60;
  DomainStatus d;
  EXPECT_FALSE(ExpiresWithin(d, now, 30));  // no certificate, nothing expires
  d.cert = CertificateFields{};
  struct Expiry {
    std::int64_t left, days;
    bool within;
  };
  // Within means fewer than days times a day's seconds left: exactly 30 days is outside and one
  // second less inside; with 0 days an expiry at now or earlier counts, one second ahead does not.
  const Expiry expiries[] = {
      {30 * day, 30, false}, {30 * day - 1, 30, true}, {-5 * day, 0, true},
      {0, 0, true},          {1, 0, false},             {400 * day, 365, false},
  };
  for (const Expiry& e : expiries) {
    SCOPED_TRACE(std::to_string(e.left) + " within " + std::to_string(e.days));
    d.cert->not_after = now + e.left;
    EXPECT_EQ(ExpiresWithin(d, now, e.days), e.within);
  }
}

// A loopback port that takes connections and never says a word.
class SilentServer {
 public:
  // Binding loopback port 0 lets the kernel pick a free port, which getsockname reads back. The
  // socket listens but never accepts, so a client's connect completes and its TLS handshake then
  // waits for a reply that never comes.
  SilentServer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (!fd_.valid() || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_.get(), 8) != 0 || ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("no listening socket");
    }
    port_ = ntohs(a.sin_port);
  }
  int port() const { return port_; }

 private:
  platform::Fd fd_;
  int port_ = 0;
};

// Results land with their own host whatever order the workers finish in; a host that never
// answers is unreachable once its own time is up.
TEST(StatusCheck, EveryHostGetsItsOwnResult) {
  SilentServer silent;
  std::vector<int> ports = {silent.port()};
  for (int i = 0; i < 5; ++i) ports.push_back(testing_support::FreeLoopbackPort());
  std::vector<DomainStatus> domains(2);
  domains[0].name = "a.example.com";
  domains[1].name = "b.example.com";
  for (size_t i = 0; i < ports.size(); ++i) {
    HostStatus h;
    h.record = {.host = "web" + std::to_string(i), .address = "127.0.0.1", .tls_port = ports[i]};
    domains[i % 2].hosts.push_back(h);
  }
  // Three workers and a 300 ms limit per host, fewer workers than hosts.
  CheckHosts(domains, {.jobs = 3, .timeout = std::chrono::milliseconds(300)});
  size_t seen = 0;
  for (const DomainStatus& d : domains) {
    for (const HostStatus& h : d.hosts) {
      SCOPED_TRACE(h.record.host);
      ASSERT_TRUE(h.served.has_value());
      EXPECT_EQ(h.served->endpoint.port, h.record.tls_port);
      EXPECT_EQ(h.served->endpoint.server_name, d.name);
      EXPECT_EQ(static_cast<int>(h.served->state), static_cast<int>(HostState::kUnreachable));
      const std::string at = "127.0.0.1:" + std::to_string(h.record.tls_port);
      // The silent port must fail in the handshake once time is up; every other port fails at
      // connect.
      EXPECT_EQ(h.served->why, h.record.tls_port == silent.port()
                                   ? "TLS handshake with " + at + " failed: no answer within the time allowed"
                                   : "dial tcp " + at + ": connection refused");
      EXPECT_TRUE(CheckFailed(h));
      ++seen;
    }
  }
  // Every host was visited, so no host was left without a result.
  EXPECT_EQ(seen, ports.size());
}

}  // namespace
}  // namespace internal
