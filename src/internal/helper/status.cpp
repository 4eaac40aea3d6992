#include "internal/helper/status.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "internal/layout.h"
#include "platform/os.h"
#include "platform/text.h"

namespace internal {

namespace {

// The status of a file of the directory; nullopt only when it is known not to exist, so a file
// that cannot be queried is still read and its error shown.
std::optional<struct stat> fileStatus(const std::string& dir, std::string_view file) {
  auto st = platform::Stat(platform::JoinPath({dir, file}));
  if (st) return *st;
  if (st.error().isNotExist()) return std::nullopt;
  return std::optional<struct stat>(std::in_place);
}

bool holdsFiles(const std::string& dir, const std::string& name) {
  for (const std::string& file : {std::string(layout::kCert), std::string(layout::kKey), layout::Csr(name),
                                  layout::LegacyCert(name), layout::LegacyKey(name)}) {
    if (fileStatus(dir, file)) return true;
  }
  return false;
}

bool newerThan(const struct stat& a, const struct stat& b) {
  if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) return a.st_mtim.tv_sec > b.st_mtim.tv_sec;
  return a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
}

// Runs work(i) for every i below n on at most `workers` threads (this one included), each i once.
// Each call writes only what belongs to its i, so the threads share nothing but the counter.
template <class Work>
void forEachIndex(size_t n, size_t workers, const Work& work) {
  std::atomic<size_t> next{0};
  auto run = [&] {
    for (size_t i = next++; i < n; i = next++) work(i);
  };
  std::vector<std::jthread> threads;
  for (size_t t = 1; t < std::min(n, workers); ++t) {
    try {
      threads.emplace_back(run);
    } catch (const std::system_error&) {
      break;  // the threads there are do all the work
    }
  }
  run();
}

HostState compared(const std::optional<CertificateFields>& cert, const std::string& fingerprint) {
  if (!cert) return HostState::kUnknown;
  // Records are written by deploy, but a hand-edited one may be in lower case.
  return platform::ToLower(fingerprint) == platform::ToLower(cert->fingerprint) ? HostState::kCurrent
                                                                               : HostState::kOutdated;
}

}  // namespace

platform::Result<std::vector<std::string>> StatusDomains(const std::string& config_dir) {
  auto entries = platform::ReadDir(config_dir);
  if (!entries) {
    if (entries.error().isNotExist()) return std::vector<std::string>();
    return platform::Fail(entries.error());
  }
  std::vector<std::string> names;
  for (const platform::DirEntry& e : *entries) {
    // Links to directories are not domain directories, as for deploy.
    if (e.kind == platform::FileKind::kDirectory && holdsFiles(platform::JoinPath({config_dir, e.name}), e.name)) names.push_back(e.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool IsStatusDomain(const std::string& config_dir, const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return false;
  }
  const std::string dir = platform::JoinPath({config_dir, name});
  auto st = platform::Lstat(dir);
  return st && S_ISDIR(st->st_mode) && holdsFiles(dir, name);
}

DomainStatus GatherStatus(const std::string& config_dir, const std::string& name) {
  DomainStatus d;
  d.name = name;
  d.dir = platform::JoinPath({config_dir, name});
  std::optional<struct stat> cert = fileStatus(d.dir, layout::kCert);
  std::optional<struct stat> key = fileStatus(d.dir, layout::kKey);
  std::string cert_file(layout::kCert), key_file(layout::kKey);
  if (!cert && !key) {
    std::optional<struct stat> old_cert = fileStatus(d.dir, layout::LegacyCert(name));
    std::optional<struct stat> old_key = fileStatus(d.dir, layout::LegacyKey(name));
    if (old_cert || old_key) {
      d.legacy = true;
      cert = old_cert;
      key = old_key;
      cert_file = layout::LegacyCert(name);
      key_file = layout::LegacyKey(name);
    }
  }

  // `new` leaves an empty certificate file to be filled in: no certificate yet, like none.
  if (cert && !(S_ISREG(cert->st_mode) && cert->st_size == 0)) {
    auto fields = ReadCertificateFields(platform::JoinPath({d.dir, cert_file}));
    if (fields) {
      d.cert = std::move(*fields);
    } else {
      d.cert_problem = fields.error().message();
    }
  }

  if (!key) {
    d.key = KeyState::kMissing;
  } else if (!d.cert) {
    d.key = KeyState::kPresent;
  } else if (auto match = KeyMatchesCertificate(platform::JoinPath({d.dir, key_file}), *d.cert); !match) {
    d.key = KeyState::kUnreadable;
    d.key_problem = match.error().message();
  } else {
    d.key = *match ? KeyState::kMatch : KeyState::kMismatch;
  }

  if (std::optional<struct stat> csr = fileStatus(d.dir, layout::Csr(name)); csr) {
    d.csr = !d.cert || newerThan(*csr, *cert) ? CsrState::kWaiting : CsrState::kOlder;
  }

  RecordFile records = ReadRecords(platform::JoinPath({d.dir, kRecordFile}));
  d.warnings = std::move(records.warnings);
  for (DeployRecord& r : LatestPerHost(records.records)) {
    HostStatus host;
    host.state = compared(d.cert, r.sha256);
    host.record = std::move(r);
    d.hosts.push_back(std::move(host));
  }
  return d;
}

std::vector<DomainStatus> GatherAll(const std::string& config_dir, const std::vector<std::string>& names) {
  std::vector<DomainStatus> domains(names.size());
  // The time goes to system calls and parsing, which more processors share; a few directories
  // are not worth a thread.
  constexpr size_t kPerThread = 64;
  const size_t workers =
      std::min<size_t>({std::max(1u, std::thread::hardware_concurrency()), 8, names.size() / kPerThread + 1});
  forEachIndex(names.size(), workers, [&](size_t i) { domains[i] = GatherStatus(config_dir, names[i]); });
  return domains;
}

bool ExpiresWithin(const DomainStatus& domain, std::int64_t now, std::int64_t days) {
  return domain.cert && (domain.cert->not_after <= now || domain.cert->not_after - now < days * 24 * 60 * 60);
}

TlsEndpoint CheckEndpoint(const std::string& domain, const DeployRecord& record, const CheckOptions& options) {
  std::string host = !options.tls_host.empty() ? options.tls_host
                     : !record.tls_host.empty() ? record.tls_host
                     : !record.address.empty()  ? record.address
                                                : "localhost";
  return {.host = std::move(host),
          .port = options.tls_port != 0 ? options.tls_port : record.tls_port,
          .server_name = domain};
}

void CheckHosts(std::vector<DomainStatus>& domains, const CheckOptions& options) {
  struct Job {
    const DomainStatus* domain;
    HostStatus* host;
  };
  std::vector<Job> jobs;
  for (DomainStatus& d : domains) {
    for (HostStatus& h : d.hosts) jobs.push_back({&d, &h});
  }
  forEachIndex(jobs.size(), static_cast<size_t>(std::max(options.jobs, 1)), [&](size_t i) {
    const Job& job = jobs[i];
    ServedStatus s{.endpoint = CheckEndpoint(job.domain->name, job.host->record, options)};
    auto served = FetchServedCertificate(s.endpoint, options.timeout);
    if (served) {
      s.served = std::move(*served);
      s.state = compared(job.domain->cert, s.served.fingerprint);
    } else {
      s.state = HostState::kUnreachable;
      s.why = served.error().message();
    }
    job.host->served = std::move(s);
  });
}

bool CheckFailed(const HostStatus& host) {
  return host.served && (host.served->state == HostState::kOutdated || host.served->state == HostState::kUnreachable);
}

}  // namespace internal
