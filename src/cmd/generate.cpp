#include "cmd/generate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cmd/cmd.h"
#include "config/config.h"
#include "internal/common_names.h"
#include "internal/csr_check.h"
#include "internal/deploy.h"
#include "internal/modules.h"
#include "internal/user_input.h"
#include "platform/os.h"
#include "platform/process.h"
#include "platform/term/widgets.h"
#include "platform/text.h"

namespace cmd {

GenerateFlags generate_flags;

std::unique_ptr<cli::Command> newGenerateCommand() {
  auto c = std::make_unique<cli::Command>(cli::CommandInfo{
      .use = "new",
      .aliases = {"generate"},
      .short_desc = "Generate a new CSR and private key",
      .long_desc = "Generate a new Certificate Signing Request (CSR) and private key using OpenSSL.",
      .handler = runGenerate,
  });
  auto& f = generate_flags;
  c->StringFlag(&f.cn, "cn", 'c', "", "Common Name (CN) for the certificate");
  c->StringFlag(&f.email, "email", 'e', "", "Email address for the certificate");
  c->StringFlag(&f.country, "country", 0, "", "Country code (C)");
  c->StringFlag(&f.state, "state", 0, "", "State or Province (ST)");
  c->StringFlag(&f.locality, "locality", 0, "", "Locality or City (L)");
  c->StringFlag(&f.org, "org", 'o', "", "Organization (O)");
  c->StringFlag(&f.ou, "ou", 0, "", "Organizational Unit (OU)");
  c->StringFlag(&f.output, "output", 'd', "", "Output directory for CSR and key files");
  c->IntFlag(&f.key_size, "key-size", 0, 2048, "RSA key size in bits");
  c->BoolFlag(&f.no_interactive, "no-interactive", 0, false, "Run in non-interactive mode");
  return c;
}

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
  if (st->st_uid != ::geteuid()) {
    return platform::Fail(
        platform::Errorf("{} belongs to another user (uid {})", platform::Quote(dir), st->st_uid));
  }
  if ((st->st_mode & 022) != 0) {
    return platform::Fail(platform::Errorf("{} may be written by other users (mode {:04o})",
                                           platform::Quote(dir), st->st_mode & 07777));
  }
  return {};
}

struct Generated {
  std::optional<platform::Error> error;
  std::string output;  // what openssl printed
};

// Runs openssl into fresh files beside key.pem and the CSR and puts them in place only once they
// check out, so that a failure leaves the old key and CSR as they were. The key's file is one we
// have just made, mode 0600: never an existing file (whose mode it would keep) nor a link (whose
// target openssl would write).
Generated makeKeyAndCsr(const std::string& key_path, const std::string& csr_path, std::int64_t key_size,
                        const std::vector<internal::SubjectAttribute>& subject,
                        const std::string& config_file) {
  // openssl would wait for ever on a FIFO there; a missing file it reports in its own words.
  if (auto conf = platform::OpenRegular(config_file); !conf && !conf.error().isNotExist()) {
    return {conf.error()};
  }
  auto key_tmp = platform::TempFile::Create(key_path, 0600);
  if (!key_tmp) return {key_tmp.error()};
  // The umask may have taken the owner's write bit, which openssl needs.
  if (::fchmod(key_tmp->fd(), 0600) != 0) return {platform::SysError("chmod", key_tmp->path(), errno)};
  auto csr_tmp = platform::TempFile::Create(csr_path, 0666);
  if (!csr_tmp) return {csr_tmp.error()};
  if (auto c = key_tmp->CloseFd(); !c) return {c.error()};
  if (auto c = csr_tmp->CloseFd(); !c) return {c.error()};

  std::vector<std::string> args = {
      "req",
      "-new",
      "-newkey",
      fmt::format("rsa:{}", key_size),
      "-nodes",
      "-keyout",
      key_tmp->path(),
      "-out",
      csr_tmp->path(),
      "-subj",
      subjectText(subject),
      "-config",
      config_file,
  };
  platform::RunOutput run = platform::RunCombined("openssl", args);
  if (run.failed) return {run.error, std::move(run.output)};
  // libcrypto comes in only now, so that what openssl does is not slowed by loading it.
  auto crypto = internal::LoadCryptoModule();
  if (!crypto) return {platform::Wrapf(crypto.error(), "failed to check the new key and CSR: {}")};
  if (auto c = (*crypto)->CheckKeyAndCsr(key_tmp->path(), csr_tmp->path(), subject); !c) {
    return {c.error(), std::move(run.output)};
  }
  // The CSR first: should the key then fail to move, the old key stays with the certificate made for it.
  if (auto r = csr_tmp->RenameOver(csr_path); !r) {
    return {platform::Wrapf(r.error(), "failed to put the new CSR in place: {}"), std::move(run.output)};
  }
  if (auto r = key_tmp->RenameOver(key_path); !r) {
    return {platform::Wrapf(r.error(), "failed to put the new key in place: {}"), std::move(run.output)};
  }
  return {};
}

struct Identity {
  std::string cn;
  std::string email;
};

// The interactive choice of a common name and the e-mail address; nullopt when the run stops.
std::optional<Identity> askIdentity(const std::string& cn_file) {
  while (true) {
    auto names = internal::LoadCommonNames(cn_file);
    if (!names || names->empty()) {
      fmt::print("No common names found. Please add entries to cn.txt first.\n");
      return std::nullopt;
    }
    std::vector<std::string> items = std::move(*names);
    items.emplace_back(kAddNewCN);
    auto choice = term::Select(term::Console(), "Select the Common Name (CN)", items, 10);
    if (!choice) {
      fmt::print("Prompt failed: {}\n", choice.error().message());
      return std::nullopt;
    }
    if (choice->item == kAddNewCN) {
      if (auto s = internal::EnsureFileWithContent(cn_file, internal::OnlyIfMissing::no); !s) {
        fmt::print("Failed to update cn.txt: {}\n", s.error().message());
      }
      continue;
    }
    fmt::print("Selected: {}\n", choice->item);
    auto email = term::PromptText(term::Console(), "Enter the email address",
                                  [](std::string_view text) { return validateEmailFormat(text); });
    if (!email) {
      fmt::print("Prompt failed: {}\n", email.error().message());
      return std::nullopt;
    }
    return Identity{choice->item, std::move(*email)};
  }
}

// Adds the name unless it is listed, under the lock (as `domain add` does).
platform::Status saveCommonName(const std::string& cn_file, const std::string& cn) {
  auto lock = internal::LockCommonNames(cn_file);
  if (!lock) return platform::Fail(lock.error());
  auto names = internal::LoadCommonNames(cn_file).value_or(std::vector<std::string>{});
  if (std::find(names.begin(), names.end(), cn) != names.end()) return {};
  return appendToCNFile(cn_file, cn);
}

}  // namespace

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

void runGenerate(const cli::Command& c, const Args&) {
  auto& f = generate_flags;
  auto paths = config::InitPaths();
  if (!paths) {
    fmt::print("Error initializing paths: {}\n", paths.error().message());
    return;
  }
  // Made first, so it exists even when a later check stops the run.
  if (!f.output.empty()) {
    if (auto s = platform::MkdirAll(f.output, 0755); !s) {
      fmt::print("Error creating output directory: {}\n", s.error().message());
      return;
    }
  }

  // An unreadable file only means there are no defaults; a flag always wins.
  config::ConfigValues defaults = config::ReadConfigValues(paths->config_file).values;
  for (auto [flag, value] : {std::pair{&f.country, &defaults.Country}, std::pair{&f.state, &defaults.State},
                             std::pair{&f.locality, &defaults.Locality}, std::pair{&f.org, &defaults.Org},
                             std::pair{&f.ou, &defaults.OrgUnit}}) {
    if (flag->empty()) *flag = *value;
  }

  Identity id;
  if (f.no_interactive || (!f.cn.empty() && !f.email.empty())) {
    if (f.cn.empty() || f.email.empty()) {
      fmt::print("Error: Both --cn and --email are required in non-interactive mode\n");
      cli::PrintHelp(c);
      return;
    }
    if (auto s = validateEmailFormat(f.email); !s) {
      fmt::print("Error: {}\n", s.error().message());
      return;
    }
    if (auto s = internal::ValidateCommonName(f.cn); !s) {
      fmt::print("Error: {}\n", s.error().message());
      return;
    }
    if (auto s = saveCommonName(paths->cn_file, f.cn); !s) {
      fmt::print("Warning: Failed to save CN to list: {}\n", s.error().message());
    }
    id = Identity{f.cn, f.email};
  } else {
    auto asked = askIdentity(paths->cn_file);
    if (!asked) return;
    id = std::move(*asked);
  }

  fmt::print("\nGenerating CSR with the following details:\n");
  fmt::print("  Common Name (CN): {}\n", id.cn);
  fmt::print("  Email: {}\n", id.email);
  fmt::print("  Country: {}\n", f.country);
  fmt::print("  State: {}\n", f.state);
  fmt::print("  Locality: {}\n", f.locality);
  fmt::print("  Organization: {}\n", f.org);
  fmt::print("  Organizational Unit: {}\n", f.ou);
  fmt::print("  Key Size: {} bits\n", f.key_size);
  fmt::print("\n");

  const auto subject = subjectAttributes(f.country, f.state, f.locality, f.org, f.ou, id.cn, id.email);

  std::string name = internal::SanitizeFileName(id.cn);
  // "." or ".." would put the domain's files into the base directory or above it.
  if (name.empty() || name == "." || name == "..") {
    fmt::print("Error creating domain directory: {}\n",
               platform::Errorf("{} is not usable as a directory name", platform::Quote(name)));
    return;
  }
  const std::string& base = f.output.empty() ? paths->config_dir : f.output;
  std::string dir = platform::JoinPath({base, name});
  platform::Status made = platform::MkdirAll(dir, 0755);
  if (made) made = checkDomainDirectory(dir);
  if (!made) {
    fmt::print("Error creating domain directory: {}\n", made.error().message());
    return;
  }
  std::string key_path = platform::JoinPath({dir, internal::layout::kKey});
  std::string csr_path = platform::JoinPath({dir, internal::layout::Csr(name)});
  std::string cert_path = platform::JoinPath({dir, internal::layout::kCert});
  std::string ca_path = platform::JoinPath({dir, internal::layout::kCA});

  if (!f.no_interactive && platform::Stat(key_path)) {
    fmt::print("Warning: Key file {} already exists. Continue? (y/N): ", key_path);
    if (platform::ToLower(internal::ReadWord()) != "y") {
      fmt::print("Operation cancelled.\n");
      return;
    }
  }

  fmt::print("Generating CSR and private key...");
  Generated generated = makeKeyAndCsr(key_path, csr_path, f.key_size, subject, paths->config_file);
  if (generated.error) {
    fmt::print(" Failed!\n");
    fmt::print("Error executing OpenSSL: {}\n", generated.error->message());
    if (!generated.output.empty()) fmt::print("OpenSSL output: {}\n", generated.output);
    return;
  }
  fmt::print(" Done!\n");

  fmt::print("Creating placeholder files...");
  if (auto s = createEmptyFile(cert_path); !s) {
    fmt::print(" Warning: Could not create cert file: {}\n", s.error().message());
  } else if (auto t = createEmptyFile(ca_path); !t) {
    fmt::print(" Warning: Could not create CA file: {}\n", t.error().message());
  } else {
    fmt::print(" Done!\n");
  }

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
}

}  // namespace cmd
