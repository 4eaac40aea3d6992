// The paths of a deployment, local and remote. They are kept apart from deploy.cpp because
// `new` and `domain list` need the file names without loading the SSH module.
#include "internal/deploy.h"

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

}  // namespace internal
