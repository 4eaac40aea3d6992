#include "cmd/helper/generate.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/cmd.h"
#include "cmd/helper/handlers.h"
#include "config/config.h"
#include "internal/common_names.h"
#include "internal/helper/csr_request.h"
#include "internal/helper/deploy.h"
#include "internal/helper/csr_check.h"
#include "internal/user_input.h"
#include "platform/interrupt.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/term/widgets.h"
#include "platform/text.h"

namespace cmd {


namespace {

constexpr std::string_view kAddNewCN = "Add new CN";

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAsciiAlnum(char c) { return isAsciiLetter(c) || (c >= '0' && c <= '9'); }

// Escapes what would otherwise end the value or the attribute inside a "-subj" text. openssl 3.0
// gives no other character a meaning there: "#", "=", "," and leading blanks arrive as they are.
std::string escapeSubjectValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\' || c == '/' || c == '+') out += '\\';
    out += c;
  }
  return out;
}

std::vector<internal::SubjectAttribute> subjectAttributes(std::string_view country, std::string_view state,
                                                          std::string_view locality, std::string_view org,
                                                          std::string_view org_unit, std::string_view cn,
                                                          std::string_view email) {
  return {{"C", country},   {"ST", state}, {"L", locality},        {"O", org},
          {"OU", org_unit}, {"CN", cn},    {"emailAddress", email}};
}

std::string subjectText(const std::vector<internal::SubjectAttribute>& attributes) {
  std::string out;
  for (const auto& a : attributes) out += fmt::format("/{}={}", a.type, escapeSubjectValue(a.value));
  return out;
}

// The key is made inside: a directory that another user owns, or may write to, would let that
// user swap or read the files in it.
platform::Status checkDomainDirectory(const std::string& dir) {
  auto st = platform::Stat(dir);
  if (!st) return platform::Fail(st.error());
  return platform::CheckNotShared(dir, *st, platform::Owners::kSelf);
}

struct Generated {
  std::optional<platform::Error> error;
  bool interrupted = false;  // openssl was stopped by Ctrl-C
  std::string output;  // what openssl printed
  // The checked key and CSR, beside key.pem and the CSR, until they are put in place.
  std::optional<platform::TempFile> key;
  std::optional<platform::TempFile> csr;
};

// Runs openssl into fresh files beside key.pem and the CSR and checks what it wrote, so that a
// failure leaves the old key and CSR as they were. The key's file is one we have just made, mode
// 0600: never an existing file (whose mode it would keep) nor a link (whose target openssl would
// write).
Generated makeKeyAndCsr(const std::string& key_path, const std::string& csr_path,
                        const internal::CsrRequest& request, const std::string& config_file) {
  // openssl would wait for ever on a FIFO there; a missing file it reports in its own words.
  if (auto conf = platform::OpenRegular(config_file); !conf && !conf.error().isNotExist()) {
    return {conf.error()};
  }
  Generated g;
  auto key_tmp = platform::TempFile::Create(key_path, 0600);
  if (!key_tmp) return {key_tmp.error()};
  g.key.emplace(std::move(*key_tmp));
  // The umask may have taken the owner's write bit, which openssl needs.
  if (auto c = platform::Fchmod(g.key->fd(), 0600, g.key->path()); !c) return {c.error()};
  auto csr_tmp = platform::TempFile::Create(csr_path, 0666);
  if (!csr_tmp) return {csr_tmp.error()};
  g.csr.emplace(std::move(*csr_tmp));
  if (auto c = g.key->CloseFd(); !c) return {c.error()};
  if (auto c = g.csr->CloseFd(); !c) return {c.error()};

  std::vector<std::string> args = {"req", "-new", "-newkey"};
  for (std::string& a : internal::NewKeyArguments(request.key)) args.push_back(std::move(a));
  for (std::string a :
       {std::string("-nodes"), std::string("-keyout"), g.key->path(), std::string("-out"), g.csr->path(),
        std::string("-subj"), subjectText(request.subject), std::string("-config"), config_file}) {
    args.push_back(std::move(a));
  }
  if (!request.alt_names.empty()) {
    args.emplace_back("-addext");
    args.push_back(internal::AltNameExtension(request.alt_names));
  }
  platform::RunOutput run = platform::RunCombined("openssl", args);
  if (run.failed) {
    return {.error = run.error, .interrupted = run.signal == SIGINT, .output = std::move(run.output)};
  }
  if (auto c = internal::CheckKeyAndCsr(g.key->path(), g.csr->path(), request); !c) {
    return {.error = c.error(), .output = std::move(run.output)};
  }
  // A signal that came just as openssl ended still stops the run before anything is replaced.
  if (platform::InterruptGuard::Interrupted()) {
    return {.error = platform::SignalError(platform::InterruptGuard::Signal()),
            .interrupted = platform::InterruptGuard::Signal() == SIGINT,
            .output = std::move(run.output)};
  }
  g.output = std::move(run.output);
  return g;
}

// Puts the checked key and CSR in place. The CSR first: should the key then fail to move, the old
// key stays with the certificate made for it. `replaced` tells whether anything was.
platform::Status installKeyAndCsr(Generated& g, const std::string& key_path, const std::string& csr_path,
                                  bool& replaced) {
  replaced = false;
  if (auto r = g.csr->RenameOver(csr_path); !r) {
    return platform::Fail(platform::Wrapf(r.error(), "failed to put the new CSR in place: {}"));
  }
  replaced = true;
  if (auto r = g.key->RenameOver(key_path); !r) {
    return platform::Fail(platform::Wrapf(r.error(), "failed to put the new key in place: {}"));
  }
  return {};
}

// openssl's temporary files beside key.pem and the CSR that a run which is gone left behind (one
// killed while openssl ran): ".<name>.tmp-<pid>-<n>" where no process <pid> runs any more. A
// finished private key may be among them.
void removeStaleTempFiles(const std::string& dir, const std::vector<std::string>& targets) {
  auto entries = platform::ReadDir(dir);
  if (!entries) return;
  for (const platform::DirEntry& e : *entries) {
    if (e.kind != platform::FileKind::kRegular) continue;
    for (const std::string& target : targets) {
      const std::string prefix = "." + target + ".tmp-";
      if (!e.name.starts_with(prefix)) continue;
      std::string_view rest = std::string_view(e.name).substr(prefix.size());
      size_t dash = rest.find('-');
      std::string_view pid_text = rest.substr(0, dash);
      if (dash == std::string_view::npos || pid_text.empty() || pid_text.size() > 9 ||
          !std::all_of(pid_text.begin(), pid_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      // This process, too, exists.
      if (platform::ProcessExists(static_cast<pid_t>(std::stol(std::string(pid_text))))) continue;
      (void)platform::Unlink(platform::JoinPath({dir, e.name}));
    }
  }
}

struct Identity {
  std::string cn;
  std::string email;
};

// The interactive choice of a common name and the e-mail address; when the run stops, its exit
// status.
std::expected<Identity, int> askIdentity(const std::string& cn_file) {
  while (true) {
    auto names = internal::LoadCommonNames(cn_file);
    if (!names || names->empty()) {
      fmt::print("No common names found. Please add entries to cn.txt first.\n");
      return std::unexpected(cli::kExitFailed);
    }
    std::vector<std::string> items = std::move(*names);
    items.emplace_back(kAddNewCN);
    auto choice = term::Select(term::Console(), "Select the Common Name (CN)", items, 10);
    if (!choice) {
      fmt::print("Prompt failed: {}\n", choice.error().message());
      return std::unexpected(term::ExitStatusOf(choice.error()));
    }
    if (choice->item == kAddNewCN) {
      if (auto s = internal::EnsureFileWithContent(cn_file, internal::OnlyIfMissing::kNo); !s) {
        fmt::print("Failed to update cn.txt: {}\n", s.error().message());
      }
      continue;
    }
    fmt::print("Selected: {}\n", platform::EscapeControls(choice->item));
    auto email = term::PromptText(term::Console(), "Enter the email address",
                                  [](std::string_view text) { return validateEmailFormat(text); });
    if (!email) {
      fmt::print("Prompt failed: {}\n", email.error().message());
      return std::unexpected(term::ExitStatusOf(email.error()));
    }
    return Identity{choice->item, std::move(*email)};
  }
}


// "20261231T235959Z".
std::string utcStamp(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

}  // namespace

platform::Result<std::optional<KeptFiles>> keepPreviousFiles(const std::string& dir,
                                                             const std::vector<std::string>& names,
                                                             std::time_t now) {
  KeptFiles kept;
  for (const std::string& name : names) {
    auto st = platform::Lstat(platform::JoinPath({dir, name}));
    if (!st) {
      if (st.error().isNotExist()) continue;
      return platform::Fail(st.error());
    }
    // An empty placeholder holds nothing to lose; a directory in a file's place is none of ours.
    if (S_ISLNK(st->st_mode) || (S_ISREG(st->st_mode) && st->st_size > 0)) kept.names.push_back(name);
  }
  if (kept.names.empty()) return std::nullopt;

  const std::string previous = platform::JoinPath({dir, "previous"});
  if (auto m = platform::Mkdir(previous, 0700); !m && m.error().sysErrno() != EEXIST) return platform::Fail(m.error());
  // The private key goes in there: only a directory of its own, never a link to one elsewhere.
  auto st = platform::Lstat(previous);
  if (!st) return platform::Fail(st.error());
  if (!S_ISDIR(st->st_mode))
    return platform::Fail(platform::Errorf("{} is not a directory", platform::Quote(previous)));
  const std::string stamp = utcStamp(now);
  for (int n = 1;; ++n) {
    kept.dir = platform::JoinPath({previous, n == 1 ? stamp : fmt::format("{}-{}", stamp, n)});
    auto m = platform::Mkdir(kept.dir, 0700);
    if (m) break;
    if (m.error().sysErrno() != EEXIST || n >= 1000) return platform::Fail(m.error());
  }
  bool copied = false;
  for (const std::string& name : kept.names) {
    const std::string from = platform::JoinPath({dir, name});
    const std::string to = platform::JoinPath({kept.dir, name});
    platform::Status made = platform::Link(from, to);
    // File systems without hard links (FAT), or a folder on another file system.
    if (const int err = made ? 0 : made.error().sysErrno();
        err == EPERM || err == EXDEV || err == EMLINK || err == EOPNOTSUPP) {
      made = platform::CopyFileOrLink(from, to);
      copied = true;
    }
    if (!made) {
      // It holds only second names of files that are still in place.
      (void)platform::RemoveAll(kept.dir);
      return platform::Fail(made.error());
    }
  }
  // A journalling file system commits the links before the renames that follow them, so no
  // crash keeps a rename without them; copies, made where there are no links (and often no
  // journal), are put on disk before anything replaces the files they copy.
  if (copied) {
    platform::SyncDirectory(kept.dir);
    platform::SyncDirectory(previous);
  }
  return kept;
}

platform::Status validateEmailFormat(std::string_view text) {
  auto invalid = [] { return platform::Fail(platform::Errorf("invalid email address format")); };
  size_t at = text.find('@');
  if (at == std::string_view::npos || at == 0) return invalid();
  std::string_view local = text.substr(0, at);
  std::string_view domain = text.substr(at + 1);
  bool local_ok = std::all_of(local.begin(), local.end(), [](char c) {
    return isAsciiAlnum(c) || c == '.' || c == '_' || c == '%' || c == '+' || c == '-';
  });
  bool domain_ok = std::all_of(domain.begin(), domain.end(),
                               [](char c) { return isAsciiAlnum(c) || c == '.' || c == '-'; });
  if (!local_ok || !domain_ok) return invalid();
  // The last part holds letters only, so the dot before it is the last dot of the domain.
  size_t dot = domain.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return invalid();
  std::string_view top = domain.substr(dot + 1);
  if (top.size() < 2 || !std::all_of(top.begin(), top.end(), isAsciiLetter)) return invalid();
  return {};
}

platform::Status createEmptyFile(const std::string& path) {
  auto fd = platform::Open(path, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!fd) return platform::Fail(fd.error());
  return fd->close(path);
}

std::string buildSubject(std::string_view country, std::string_view state, std::string_view locality,
                         std::string_view org, std::string_view org_unit, std::string_view cn,
                         std::string_view email) {
  return subjectText(subjectAttributes(country, state, locality, org, org_unit, cn, email));
}

int runGenerate(const cli::Command& c, const Args&) {
  auto& f = generate_flags;
  auto paths = initPaths();
  if (!paths) return cli::kExitFailed;
  // Made first, so it exists even when a later check stops the run.
  if (!f.output.empty()) {
    if (auto s = platform::MkdirAll(f.output, 0755); !s) {
      fmt::print("Error creating output directory: {}\n", s.error().message());
      return cli::kExitFailed;
    }
  }

  // An unreadable file only means there are no defaults; a flag always wins.
  config::ConfigValues defaults = config::ReadConfigValues(paths->config_file).values;
  for (auto [flag, value] : {std::pair{&f.country, &defaults.country}, std::pair{&f.state, &defaults.state},
                             std::pair{&f.locality, &defaults.locality}, std::pair{&f.org, &defaults.org},
                             std::pair{&f.ou, &defaults.org_unit}}) {
    if (flag->empty()) *flag = *value;
  }

  // Refused before anything is asked or written.
  auto key_spec = internal::ParseKeySpec(f.key_type, f.curve, f.key_size);
  if (!key_spec) {
    fmt::print("Error: {}\n", key_spec.error().message());
    return cli::kExitUsage;
  }
  for (const std::string& san : f.san) {
    if (auto s = internal::ParseSubjectAltName(san); !s) {
      fmt::print("Error: {}\n", s.error().message());
      return cli::kExitUsage;
    }
  }

  Identity id;
  if (f.no_interactive || (!f.cn.empty() && !f.email.empty())) {
    if (f.cn.empty() || f.email.empty()) {
      fmt::print("Error: Both --cn and --email are required in non-interactive mode\n");
      cli::PrintHelp(c);
      return cli::kExitUsage;
    }
    if (auto s = validateEmailFormat(f.email); !s) {
      fmt::print("Error: {}\n", s.error().message());
      return cli::kExitUsage;
    }
    if (auto s = internal::ValidateCommonName(f.cn); !s) {
      fmt::print("Error: {}\n", s.error().message());
      return cli::kExitUsage;
    }
    if (!f.san.empty()) {
      if (auto names = internal::AltNamesFor(f.cn, f.san); !names) {
        fmt::print("Error: {}\n", names.error().message());
        return cli::kExitUsage;
      }
    }
    if (auto added = internal::AddCommonName(paths->cn_file, f.cn); !added) {
      fmt::print("Warning: Failed to save CN to list: {}\n", added.error().message());
    }
    id = Identity{f.cn, f.email};
  } else {
    auto asked = askIdentity(paths->cn_file);
    if (!asked) return asked.error();
    id = std::move(*asked);
  }

  internal::CsrRequest request{.key = *key_spec};
  if (!f.san.empty()) {
    auto names = internal::AltNamesFor(id.cn, f.san);
    if (!names) {
      fmt::print("Error: {}\n", names.error().message());
      return cli::kExitUsage;
    }
    request.alt_names = std::move(*names);
  }

  fmt::print("\nGenerating CSR with the following details:\n");
  fmt::print("  Common Name (CN): {}\n", platform::EscapeControls(id.cn));
  fmt::print("  Email: {}\n", id.email);
  fmt::print("  Country: {}\n", f.country);
  fmt::print("  State: {}\n", f.state);
  fmt::print("  Locality: {}\n", f.locality);
  fmt::print("  Organization: {}\n", f.org);
  fmt::print("  Organizational Unit: {}\n", f.ou);
  if (request.key.type == internal::KeyType::kRsa) {
    fmt::print("  Key Size: {} bits\n", f.key_size);
  } else {
    fmt::print("  Key Type: EC {}\n", request.key.curve);
  }
  if (!request.alt_names.empty()) {
    std::vector<std::string> shown;
    for (const auto& n : request.alt_names) {
      shown.push_back((n.kind == internal::SubjectAltName::Kind::kIp ? "IP:" : "DNS:") + n.text);
    }
    fmt::print("  Subject Alternative Names: {}\n", fmt::join(shown, ", "));
  }
  fmt::print("\n");

  request.subject = subjectAttributes(f.country, f.state, f.locality, f.org, f.ou, id.cn, id.email);

  std::string name = internal::SanitizeFileName(id.cn);
  // "." or ".." would put the domain's files into the base directory or above it.
  if (name.empty() || name == "." || name == "..") {
    fmt::print("Error creating domain directory: {}\n",
               platform::Errorf("{} is not usable as a directory name", platform::Quote(name)));
    return cli::kExitFailed;
  }
  const std::string& base = f.output.empty() ? paths->config_dir : f.output;
  std::string dir = platform::JoinPath({base, name});
  platform::Status made = platform::MkdirAll(dir, 0755);
  if (made) made = checkDomainDirectory(dir);
  if (!made) {
    fmt::print("Error creating domain directory: {}\n", made.error().message());
    return cli::kExitFailed;
  }
  std::string key_path = platform::JoinPath({dir, internal::layout::kKey});
  std::string csr_name = internal::layout::Csr(name);
  std::string csr_path = platform::JoinPath({dir, csr_name});
  std::string cert_path = platform::JoinPath({dir, internal::layout::kCert});
  std::string ca_path = platform::JoinPath({dir, internal::layout::kCA});
  removeStaleTempFiles(dir, {std::string(internal::layout::kKey), csr_name});

  if (!f.no_interactive && platform::Stat(key_path)) {
    fmt::print(
        "Warning: Key file {} already exists. The key and the certificate will be replaced; the current "
        "files "
        "are kept in {}. Continue? (y/N): ",
        key_path, platform::JoinPath({dir, "previous"}) + "/");
    if (platform::ToLower(internal::ReadWord()) != "y") {
      fmt::print("Operation cancelled.\n");
      return cli::kExitFailed;  // not done: the answer was no
    }
  }

  // From here on SIGTERM and SIGHUP, like Ctrl-C, stop openssl, and the files of this run are
  // removed before the process ends; once the old files are being replaced, that is finished first.
  platform::InterruptGuard guard;
  guard.SetCleanupPending(true);
  fmt::print("Generating CSR and private key...");
  Generated generated = makeKeyAndCsr(key_path, csr_path, request, paths->config_file);
  if (generated.error) {
    fmt::print(" Failed!\n");
    fmt::print("Error executing OpenSSL: {}\n", generated.error->message());
    if (!generated.output.empty()) fmt::print("OpenSSL output: {}\n", generated.output);
    return generated.interrupted ? cli::kExitInterrupted : cli::kExitFailed;
  }
  auto kept = keepPreviousFiles(dir,
                                {std::string(internal::layout::kKey), csr_name,
                                 std::string(internal::layout::kCert), std::string(internal::layout::kCA)},
                                std::time(nullptr));
  if (!kept) {
    fmt::print(" Failed!\n");
    fmt::print("Error keeping the previous files: {}\n", kept.error().message());
    return cli::kExitFailed;
  }
  bool replaced = false;
  if (auto s = installKeyAndCsr(generated, key_path, csr_path, replaced); !s) {
    fmt::print(" Failed!\n");
    fmt::print("Error executing OpenSSL: {}\n", s.error().message());
    if (*kept && !replaced) {
      (void)platform::RemoveAll((*kept)->dir);
    } else if (*kept) {
      fmt::print("Previous files kept in {}: {}\n", (*kept)->dir, fmt::join((*kept)->names, ", "));
    }
    return cli::kExitFailed;
  }
  fmt::print(" Done!\n");
  if (*kept) fmt::print("Previous files kept in {}: {}\n", (*kept)->dir, fmt::join((*kept)->names, ", "));

  auto kept_file = [&](std::string_view file) {
    return *kept && std::find((*kept)->names.begin(), (*kept)->names.end(), file) != (*kept)->names.end();
  };
  // A kept certificate lives on under previous/: only its name here is freed, never its content.
  if (kept_file(internal::layout::kCert)) (void)platform::Unlink(cert_path);
  if (kept_file(internal::layout::kCA)) (void)platform::Unlink(ca_path);
  fmt::print("Creating placeholder files...");
  if (auto s = createEmptyFile(cert_path); !s) {
    fmt::print(" Warning: Could not create cert file: {}\n", s.error().message());
  } else if (auto t = createEmptyFile(ca_path); !t) {
    fmt::print(" Warning: Could not create CA file: {}\n", t.error().message());
  } else {
    fmt::print(" Done!\n");
  }
  guard.SetCleanupPending(false);

  fmt::print("\n--- CSR generated successfully!\n");
  fmt::print("  Domain directory: {}\n", dir);
  fmt::print("  CSR file: {}\n", csr_path);
  fmt::print("  Key file: {}\n", key_path);
  fmt::print("  Certificate file (empty): {}\n", cert_path);
  fmt::print("  CA file (empty): {}\n", ca_path);

  if (!f.no_interactive) {
    fmt::print("\nTo view the CSR details, run:\n");
    fmt::print("  openssl req -text -noout -verify -in {}\n", csr_path);
  }
  return cli::kExitOk;
}

}  // namespace cmd
