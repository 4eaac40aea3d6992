// What `status` tells about each domain directory: its certificate, whether the key belongs to
// it, whether a CSR waits for signing, where the certificate was deployed and, when asked, what
// those hosts serve now.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/helper/cert_fields.h"
#include "internal/helper/records.h"
#include "internal/helper/tls_check.h"

namespace internal {

enum class KeyState { kMatch, kMismatch, kPresent, kMissing, kUnreadable };
enum class CsrState { kNone, kOlder, kWaiting };
// A host's latest deployment or what it serves, against cert.pem. kUnknown: cert.pem holds no
// certificate to compare with.
enum class HostState { kCurrent, kOutdated, kUnknown, kUnreachable };

// What a host served when asked.
struct ServedStatus {
  TlsEndpoint endpoint;
  HostState state = HostState::kUnreachable;
  CertificateInfo served;  // unless kUnreachable
  std::string why;         // kUnreachable
};

struct HostStatus {
  DeployRecord record;  // the host's latest
  HostState state = HostState::kUnknown;  // kCurrent, kOutdated or kUnknown
  std::optional<ServedStatus> served;     // after CheckHosts
};

struct DomainStatus {
  std::string name;  // of the directory
  std::string dir;
  bool legacy = false;  // NAME.crt and NAME.key instead of cert.pem and key.pem
  // The certificate; without it, `cert_problem` says why, and is empty when there is none yet
  // (no certificate file, or the empty one `new` leaves).
  std::optional<CertificateFields> cert;
  std::string cert_problem;
  KeyState key = KeyState::kMissing;
  std::string key_problem;  // kUnreadable
  CsrState csr = CsrState::kNone;
  std::vector<HostStatus> hosts;       // in the order they were first recorded
  std::vector<std::string> warnings;   // about damaged record lines, without "Warning: "
};

// Sorted names of the directories right under `config_dir` (not links to one) that hold a
// certificate, key or CSR, in the new layout or the legacy one. Fails when the directory cannot
// be read; a missing one holds none.
platform::Result<std::vector<std::string>> StatusDomains(const std::string& config_dir);
// Whether `config_dir`/`name` is such a directory.
bool IsStatusDomain(const std::string& config_dir, const std::string& name);

// Reads the directory's files and records. Never fails: what cannot be read is said in the
// status.
DomainStatus GatherStatus(const std::string& config_dir, const std::string& name);
// GatherStatus for each name, in their order, spread over the processors when there are many.
std::vector<DomainStatus> GatherAll(const std::string& config_dir, const std::vector<std::string>& names);

// Whether the certificate has ended at `now` or ends less than `days` days after it.
bool ExpiresWithin(const DomainStatus& domain, std::int64_t now, std::int64_t days);

struct CheckOptions {
  int jobs = 4;               // hosts asked at once
  std::string tls_host;       // empty: the recorded one, else the SSH address
  int tls_port = 0;           // 0: the recorded one
  std::chrono::milliseconds timeout{5000};  // for each host's connection and handshake
};

// Where the served certificate of a host is asked for: as its deployment checked it, the domain
// directory's name as the server name, with the options' host and port instead when given.
TlsEndpoint CheckEndpoint(const std::string& domain, const DeployRecord& record, const CheckOptions& options);

// Asks every host of every domain for its certificate, at most `options.jobs` at a time, and
// fills in `served`. One slow host delays the others by nothing more than the slot it takes.
void CheckHosts(std::vector<DomainStatus>& domains, const CheckOptions& options);

// True for a host that --check found serving another certificate, or not at all.
bool CheckFailed(const HostStatus& host);

}  // namespace internal
