#include "internal/deploy.h"

#include <vector>

#include <fmt/format.h>

#include "platform/os.h"
#include "platform/text.h"

namespace internal {

namespace {

struct WebServer {
  std::string_view name;
  std::string_view test;
  std::string_view reload;
};

// The remote shell runs the service fallback when systemctl fails.
constexpr WebServer kWebServers[] = {
    {"httpd", "sudo httpd -t", "sudo systemctl reload httpd || sudo service httpd reload"},
    {"apache", "sudo httpd -t", "sudo systemctl reload httpd || sudo service httpd reload"},
    {"nginx", "sudo nginx -t", "sudo systemctl reload nginx || sudo service nginx reload"},
    {"apache2", "sudo apache2ctl -t", "sudo systemctl reload apache2 || sudo service apache2 reload"},
};

const WebServer* findWebServer(std::string_view server_type) {
  const std::string name = platform::ToLower(server_type);
  for (const WebServer& server : kWebServers) {
    if (server.name == name) return &server;
  }
  return nullptr;
}

struct UploadEntry {
  std::string local;
  std::string_view remote;
};

}  // namespace

platform::Status DeploySSLCertificates(SSHClient& client, const RemoteFileSet& remote,
                                       const std::string& cert_dir, std::string_view domain) {
  if (auto s = CheckRemoteFileSet(remote); !s) return s;
  ChosenFiles chosen = ChooseLocalFiles(cert_dir, domain);
  if (chosen.legacy) {
    fmt::print("Warning: Using legacy file format (domain.ca/domain.crt/domain.key).\n");
    fmt::print("  Please migrate to the new format: ca.pem, cert.pem, key.pem\n");
  }
  const UploadEntry entries[] = {
      {chosen.files.ca, remote[0]}, {chosen.files.cert, remote[1]}, {chosen.files.key, remote[2]}};
  for (const UploadEntry& e : entries) {
    if (auto st = platform::Stat(e.local); !st) {
      if (st.error().isNotExist())
        return platform::Fail(platform::Errorf("local file {} does not exist", e.local));
      return platform::Fail(platform::Errorf("error checking file {}: {}", e.local, st.error().message()));
    }
  }
  // A file moved onto a directory path would land inside it; nothing is replaced if any path
  // names one. Each remote command also starts the next file's backup once the step before it
  // has succeeded, which saves a round trip per file.
  std::vector<platform::Status> done =
      client.RunSteps({RefuseDirectoriesStep{{remote.begin(), remote.end()}}, BackupStep{remote[0]}});
  if (!done[0]) return done[0];
  for (size_t i = 0; i < std::size(entries); ++i) {
    const UploadEntry& e = entries[i];
    fmt::print("Backing up {}...\n", e.remote);
    TargetDir target_dir = TargetDir::kExists;
    if (const platform::Status& s = done.back(); !s) {
      // A first deployment has nothing to back up; that must not stop it. A file that exists
      // is never replaced without its backup.
      if (!s.error().isNotExist()) {
        return platform::Fail(
            platform::Errorf("failed to back up existing {}: {}", e.remote, s.error().message()));
      }
      fmt::print("Warning: Could not backup {} (file might not exist): {}\n", e.remote, s.error().message());
      target_dir = TargetDir::kMayBeMissing;
    }
    fmt::print("Uploading {} to {}...\n", e.local, e.remote);
    auto upload = client.PutTemp(e.local, e.remote);
    if (!upload)
      return platform::Fail(platform::Errorf("failed to upload {}: {}", e.local, upload.error().message()));
    std::vector<RemoteStep> steps = {PlaceStep{*upload, target_dir}};
    if (i + 1 < std::size(entries)) steps.emplace_back(BackupStep{std::string(entries[i + 1].remote)});
    done = client.RunSteps(steps);
    if (!done[0]) {
      return platform::Fail(platform::Errorf("failed to upload {}: {}", e.local, done[0].error().message()));
    }
  }
  return {};
}

platform::Status ValidateSSLConfig(SSHClient& client, std::string_view server_type) {
  const WebServer* server = findWebServer(server_type);
  if (server == nullptr) return platform::Fail(platform::Errorf("unsupported server type: {}", server_type));
  fmt::print("Validating {} configuration...\n", server_type);
  CommandResult r = client.ExecuteCommand(server->test);
  if (r.error) {
    // Some test programs report a good configuration with a non-zero status.
    const std::string lower = platform::ToLower(r.output);
    if (lower.find("syntax ok") == std::string::npos &&
        lower.find("test is successful") == std::string::npos) {
      return platform::Fail(platform::Errorf("configuration validation failed: {}\nOutput: {}",
                                             r.error->message(), platform::EscapeControls(r.output)));
    }
  }
  // The output is the server's; it may not drive the terminal.
  fmt::print("Configuration is valid: {}\n", platform::EscapeControls(platform::TrimSpace(r.output)));
  return {};
}

platform::Status ReloadWebServer(SSHClient& client, std::string_view server_type) {
  const WebServer* server = findWebServer(server_type);
  if (server == nullptr) return platform::Fail(platform::Errorf("unsupported server type: {}", server_type));
  fmt::print("Reloading {} service...\n", server_type);
  CommandResult r = client.ExecuteCommand(server->reload);
  if (r.error) {
    return platform::Fail(platform::Errorf("failed to reload service: {}\nOutput: {}", r.error->message(),
                                           platform::EscapeControls(r.output)));
  }
  fmt::print("Service reloaded successfully: {}\n", platform::EscapeControls(platform::TrimSpace(r.output)));
  return {};
}

}  // namespace internal
