#include "internal/layout.h"

#include <algorithm>

#include "platform/os.h"

namespace internal {

std::string SanitizeFileName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    switch (c) {
      case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|': case ' ':
        c = '_';
        break;
      default:
        break;
    }
  }
  return out;
}

namespace {

LocalCertificateFiles filesIn(const std::string& cert_dir, const std::array<std::string, 3>& names) {
  return {platform::JoinPath({cert_dir, names[0]}), platform::JoinPath({cert_dir, names[1]}),
          platform::JoinPath({cert_dir, names[2]})};
}

}  // namespace

ChosenFiles ChooseLocalFiles(const std::string& cert_dir, std::string_view domain) {
  LocalCertificateFiles files = filesIn(cert_dir, layout::NewSet());
  // Only a file known to be absent sends us to the legacy names; any other status failure is
  // reported when the file is read.
  for (const std::string* path : {&files.ca, &files.cert, &files.key}) {
    auto st = platform::Stat(*path);
    if (!st && st.error().isNotExist()) {
      return {filesIn(cert_dir, layout::LegacySet(SanitizeFileName(domain))), true};
    }
  }
  return {files, false};
}

platform::Status CheckRemoteFileSet(const RemoteFileSet& remote) {
  for (const std::string& path : remote) {
    // The remote side sees backslashes as "/".
    if (path.ends_with('/') || path.ends_with('\\')) {
      return platform::Fail(platform::Errorf("remote path {} ends in \"/\"", path));
    }
  }
  return {};
}

std::vector<std::string> AvailableDomains() {
  // Without a home directory the relative path is scanned, from the working directory.
  const std::string config_dir = platform::JoinPath({platform::HomeDir().value_or(""), ".config", "openssl"});
  if (auto st = platform::Stat(config_dir); !st && st.error().isNotExist()) return {};
  auto entries = platform::ReadDir(config_dir);
  if (!entries) return {};

  // Only "does not exist" counts as missing; a file we may not query is still there.
  auto complete = [](const std::string& dir, const std::array<std::string, 3>& files) {
    for (const std::string& f : files) {
      auto st = platform::Stat(platform::JoinPath({dir, f}));
      if (!st && st.error().isNotExist()) return false;
    }
    return true;
  };
  std::vector<std::string> domains;
  for (const platform::DirEntry& e : *entries) {
    if (e.kind != platform::FileKind::kDirectory) continue;  // links to directories are not domain directories
    const std::string dir = platform::JoinPath({config_dir, e.name});
    if (complete(dir, layout::NewSet()) || complete(dir, layout::LegacySet(e.name))) {
      domains.push_back(e.name);
    }
  }
  std::sort(domains.begin(), domains.end());
  return domains;
}

}  // namespace internal
