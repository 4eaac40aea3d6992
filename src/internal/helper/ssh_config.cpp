/*
 * Reads an ssh client configuration file into a map of records keyed by the whole text after
 * "Host". ParseSSHConfig pulls lines from a reader bounded in file size and line length and hands
 * each to ConfigReader, whose finish() stores the record still in progress. When the file cannot
 * be opened there is no map at all; a later read error only stops the loop, and the records
 * gathered so far come back alongside it. Only Host, HostName, User, Port and IdentityFile are
 * taken; other keywords, Match included, are skipped, so lines after them still land in the
 * current record.
 */
#include "internal/file_limits.h"
#include "internal/helper/ssh.h"
#include "platform/os.h"
#include "platform/text.h"

namespace internal {

namespace {

class ConfigReader {
 public:
  void line(std::string_view raw) {
    std::string_view text = platform::TrimSpace(raw);
    if (text.empty() || text.front() == '#') return;
    std::vector<std::string> fields = platform::Fields(text);
    if (fields.size() < 2) return;
    std::string keyword = platform::ToLower(fields[0]);
    std::string value = fields[1];
    // Fields are rejoined with single spaces: "Host web1  web2" yields the one key "web1 web2",
    // not two records.
    for (size_t i = 2; i < fields.size(); ++i) {
      value += ' ';
      value += fields[i];
    }
    if (keyword == "host") {
      store();
      // A repeated Host text starts afresh with port "22", and insert_or_assign then replaces the
      // earlier record whole.
      current_ = SSHConfig{.host = std::move(value), .port = "22"};
      return;
    }
    // Settings of the global section, before any Host line, belong to no record.
    if (!current_) return;
    if (keyword == "hostname") {
      current_->hostname = std::move(value);
    } else if (keyword == "user") {
      current_->user = std::move(value);
    } else if (keyword == "port") {
      current_->port = std::move(value);
    } else if (keyword == "identityfile") {
      current_->identity_file = expandTilde(value);
    }
  }

  SSHConfigMap finish() {
    store();
    return std::move(hosts_);
  }

 private:
  void store() {
    if (current_ && !current_->host.empty()) {
      std::string host = current_->host;
      hosts_.insert_or_assign(std::move(host), std::move(*current_));
    }
    current_.reset();
  }

  SSHConfigMap hosts_;
  std::optional<SSHConfig> current_;
};

}  // namespace

std::string expandTilde(std::string_view path) {
  // Only a leading "~/" is expanded; "~" alone or "~bob/x" comes back unchanged.
  if (path.size() < 2 || !path.starts_with("~/")) return std::string(path);
  std::string home = platform::HomeDir().value_or("");
  return platform::JoinPath({home, path.substr(2)});
}

SSHConfigResult ParseSSHConfig(const std::string& path) {
  auto lines = platform::LineReader::Open(path, kMaxSSHConfigFileBytes, kMaxLineBytes);
  if (!lines) return {.hosts = std::nullopt, .error = lines.error()};
  ConfigReader reader;
  SSHConfigResult result;
  while (true) {
    auto line = lines->Next();
    if (!line) result.error = line.error();
    if (!line || !*line) break;
    reader.line(**line);
  }
  result.hosts = reader.finish();
  return result;
}

}  // namespace internal
