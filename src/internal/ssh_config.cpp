/*
 * Parses an ssh client configuration file into a map of host records keyed by each Host value.
 * readLines reads the opened file in chunks and enforces the file and line size limits. It hands
 * each line, without its newline or trailing carriage return, to ConfigReader. ConfigReader fills
 * the record begun by the latest Host line and commits it when the next Host line or finish comes.
 * ParseSSHConfig returns the records read so far together with any read error.
 */
#include <unistd.h>

#include <cerrno>

#include "internal/file_limits.h"
#include "internal/ssh.h"
#include "platform/os.h"
#include "platform/text.h"

namespace internal {

namespace {

class ConfigReader {
 public:
  void line(std::string_view raw) {
    std::string_view text = platform::TrimSpace(raw);
    // Only whole-line comments are skipped; blank lines and a keyword with no value are ignored.
    if (text.empty() || text.front() == '#') return;
    std::vector<std::string> fields = platform::Fields(text);
    if (fields.size() < 2) return;
    std::string keyword = platform::ToLower(fields[0]);
    std::string value = fields[1];
    for (size_t i = 2; i < fields.size(); ++i) {
      value += ' ';
      value += fields[i];
    }
    // A Host line commits the previous record and starts a new one whose port is 22 until a Port
    // line says otherwise. The whole rest of the line, e.g. "a b", becomes one key.
    if (keyword == "host") {
      store();
      current_ = SSHConfig{.Host = std::move(value), .Port = "22"};
      return;
    }
    // Settings of the global section, before any Host line, belong to no record.
    if (!current_) return;
    if (keyword == "hostname") {
      current_->Hostname = std::move(value);
    } else if (keyword == "user") {
      current_->User = std::move(value);
    } else if (keyword == "port") {
      current_->Port = std::move(value);
    } else if (keyword == "identityfile") {
      current_->IdentityFile = expandTilde(value);
    }
  }

  SSHConfigMap finish() {
    store();
    return std::move(hosts_);
  }

 private:
  void store() {
    if (current_ && !current_->Host.empty()) {
      std::string host = current_->Host;
      // A later block with the same Host replaces the earlier record entirely.
      hosts_.insert_or_assign(std::move(host), std::move(*current_));
    }
    current_.reset();
  }

  SSHConfigMap hosts_;
  std::optional<SSHConfig> current_;
};

// Feeds every line of the open file to the reader; stops at the first line that is too long.
platform::Status readLines(int fd, const std::string& path, ConfigReader& reader) {
  std::string pending;
  size_t line_no = 0;
  size_t total = 0;
  char buf[65536];
  auto tooLong = [&] {
    // Lines are counted from zero as they are consumed, so the message adds one to name the
    // offending line.
    return platform::Errorf("line {} of {} is longer than {} bytes", line_no + 1, path, kMaxLineBytes);
  };
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return platform::Fail(platform::SysError("read", path, errno));
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
    if (total > kMaxSSHConfigFileBytes) {
      return platform::Fail(platform::Errorf("read {}: larger than {} bytes", path, kMaxSSHConfigFileBytes));
    }
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (nl - start > kMaxLineBytes) return platform::Fail(tooLong());
      std::string_view line(pending.data() + start, nl - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      reader.line(line);
      ++line_no;
    }
    // The unterminated tail waits in pending for the next read. Checking its size here stops one
    // endless line long before the total file limit is reached.
    pending.erase(0, start);
    if (pending.size() > kMaxLineBytes) return platform::Fail(tooLong());
  }
  // A last line without a newline is still parsed.
  if (!pending.empty()) reader.line(pending);
  return {};
}

}  // namespace

std::string expandTilde(std::string_view path) {
  // Only a "~/" prefix is expanded; "~" alone or "~user/x" come back unchanged.
  if (path.size() < 2 || !path.starts_with("~/")) return std::string(path);
  std::string home = platform::HomeDir().value_or("");
  return platform::JoinPath({home, path.substr(2)});
}

SSHConfigResult ParseSSHConfig(const std::string& path) {
  auto fd = platform::OpenRegular(path);
  if (!fd) return {.hosts = std::nullopt, .error = fd.error()};
  ConfigReader reader;
  platform::Status read = readLines(fd->get(), path, reader);
  // Records parsed before a read error are returned alongside that error; only a failed open gives
  // no hosts.
  SSHConfigResult result{.hosts = reader.finish()};
  if (!read) result.error = read.error();
  return result;
}

}  // namespace internal
