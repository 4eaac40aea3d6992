#include "internal/deploy.h"

#include <vector>

#include <fmt/format.h>

#include "platform/os.h"
#include "platform/text.h"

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

}  // namespace internal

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

std::vector<UploadEntry> uploadEntries(const std::string& cert_dir, const std::array<std::string, 3>& names,
                                       const RemoteFileSet& remote) {
  std::vector<UploadEntry> entries;
  for (size_t i = 0; i < names.size(); ++i) {
    entries.push_back({platform::JoinPath({cert_dir, names[i]}), remote[i]});
  }
  return entries;
}

}  // namespace

platform::Status DeploySSLCertificates(SSHClient& client, const RemoteFileSet& remote,
                                       const std::string& cert_dir, std::string_view domain) {
  const std::string sanitized = SanitizeFileName(domain);
  std::vector<UploadEntry> entries = uploadEntries(cert_dir, layout::NewSet(), remote);
  // Only a file known to be absent sends us to the legacy names; any other status failure is
  // reported by the upload loop below.
  for (const UploadEntry& e : entries) {
    auto st = platform::Stat(e.local);
    if (!st && st.error().isNotExist()) {
      fmt::print("Warning: Using legacy file format (domain.ca/domain.crt/domain.key).\n");
      fmt::print("  Please migrate to the new format: ca.pem, cert.pem, key.pem\n");
      entries = uploadEntries(cert_dir, layout::LegacySet(sanitized), remote);
      break;
    }
  }

  for (const UploadEntry& e : entries) {
    if (auto st = platform::Stat(e.local); !st) {
      if (st.error().isNotExist())
        return platform::Fail(platform::Errorf("local file {} does not exist", e.local));
      return platform::Fail(platform::Errorf("error checking file {}: {}", e.local, st.error().message()));
    }
    fmt::print("Backing up {}...\n", e.remote);
    // A first deployment has nothing to back up; that must not stop it.
    if (auto s = client.BackupFile(e.remote); !s) {
      fmt::print("Warning: Could not backup {} (file might not exist): {}\n", e.remote, s.error().message());
    }
    fmt::print("Uploading {} to {}...\n", e.local, e.remote);
    if (auto s = client.UploadFile(e.local, e.remote); !s) {
      return platform::Fail(platform::Errorf("failed to upload {}: {}", e.local, s.error().message()));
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
      return platform::Fail(
          platform::Errorf("configuration validation failed: {}\nOutput: {}", r.error->message(), r.output));
    }
  }
  fmt::print("Configuration is valid: {}\n", platform::TrimSpace(r.output));
  return {};
}

platform::Status ReloadWebServer(SSHClient& client, std::string_view server_type) {
  const WebServer* server = findWebServer(server_type);
  if (server == nullptr) return platform::Fail(platform::Errorf("unsupported server type: {}", server_type));
  fmt::print("Reloading {} service...\n", server_type);
  CommandResult r = client.ExecuteCommand(server->reload);
  if (r.error) {
    return platform::Fail(
        platform::Errorf("failed to reload service: {}\nOutput: {}", r.error->message(), r.output));
  }
  fmt::print("Service reloaded successfully: {}\n", platform::TrimSpace(r.output));
  return {};
}

}  // namespace internal
