/*
 * Turns deployment records into single text lines and back, and reads, appends and summarizes the
 * file that holds such lines. A line is a UTC time followed by key=value words whose values are
 * percent-encoded, so splitting on blanks and at the first '=' reads it back. ParseRecord decodes
 * every word, then demands each required key with a non-empty value, then parses the address, TLS
 * port and expiry. ReadRecords hands each non-blank, non-comment line to ParseRecord and turns
 * failures into warnings. AppendRecord writes one formatted line while holding the common-names
 * lock.
 */
#include "internal/helper/records.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <map>

#include <fmt/format.h>

#include "internal/common_names.h"
#include "internal/file_limits.h"
#include "platform/os.h"
#include "platform/text.h"

namespace internal {

namespace {

// FormatRecord writes r.remote[i] under kRoleKeys[i], and ParseRecord reads each key back into the
// same index.
constexpr std::string_view kRoleKeys[] = {"ca", "crt", "key"};

// Blanks and controls (0x00 to 0x20, and 0x7F) would split or break a line. '%' starts an escape,
// '=' separates key from value, and '#' starts a comment line. Bytes above 0x7F pass through
// unchanged.
bool needsEncoding(unsigned char c) { return c <= 0x20 || c == 0x7F || c == '%' || c == '=' || c == '#'; }

std::string encode(std::string_view value) {
  std::string out;
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (needsEncoding(c)) {
      // For example, a space becomes "%20" and a tab "%09"; decode accepts the hex digits in
      // either case.
      out += fmt::format("%{:02X}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> decode(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    // An escape needs two more characters, so a trailing "%4" or "%" fails.
    if (i + 2 >= value.size()) return std::nullopt;
    const int hi = hexValue(value[i + 1]), lo = hexValue(value[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For example, "%3D" gives 3*16+13 = 61, which is '='.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<int> parsePort(std::string_view text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars must consume the whole text, so "443x" and "" are refused; 0 and anything above
  // 65535 are not ports either.
  if (ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) return std::nullopt;
  return port;
}

// "user@host:port", with an address that holds ":" in brackets.
std::string addressText(const DeployRecord& r) {
  // Any ':' in the address marks IPv6, which needs brackets so that the port's colon stays
  // separate: "::1" with port 2222 gives "user@[::1]:2222".
  const bool v6 = r.address.find(':') != std::string::npos;
  return fmt::format("{}@{}{}{}:{}", r.user, v6 ? "[" : "", r.address, v6 ? "]" : "", r.port);
}

bool parseAddress(std::string_view text, DeployRecord& r) {
  // The last '@' ends the user and the last ':' starts the port. That is why addressText brackets
  // any address holding ':'.
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos) return false;
  r.user = std::string(text.substr(0, at));
  std::string_view rest = text.substr(at + 1);
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view host = rest.substr(0, colon);
  // Brackets are stripped only when both are present.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string_view port = rest.substr(colon + 1);
  // An empty user is accepted here; an empty host or an empty port is not.
  if (host.empty() || port.empty()) return false;
  r.address = std::string(host);
  r.port = std::string(port);
  return true;
}

}  // namespace

std::string IsoTime(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  struct tm tm {};
  // gmtime_r fails for times that struct tm cannot hold. The fixed all-zero text returned then is
  // one ParseIsoTime rejects, because month 0 is out of range.
  if (::gmtime_r(&t, &tm) == nullptr) return "0000-00-00T00:00:00Z";
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::int64_t> ParseIsoTime(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SSZ, nothing else.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return std::nullopt;
  }
  // Each field must fill its whole fixed slice, so a short number or trailing junk inside the
  // slice fails.
  auto number = [&](size_t at, size_t len) -> std::optional<int> {
    int v = 0;
    auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + len, v);
    if (ec != std::errc() || end != text.data() + at + len) return std::nullopt;
    return v;
  };
  auto year = number(0, 4), month = number(5, 2), day = number(8, 2);
  auto hour = number(11, 2), minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) {
    return std::nullopt;
  }
  struct tm tm {};
  tm.tm_year = *year - 1900;
  tm.tm_mon = *month - 1;
  tm.tm_mday = *day;
  tm.tm_hour = *hour;
  tm.tm_min = *minute;
  tm.tm_sec = *second;
  // timegm reads the fields as UTC, independent of the local time zone, and normalizes
  // out-of-range days into the next month.
  const std::time_t t = ::timegm(&tm);
  // timegm moves 31 February on to March: a date that does not exist is no date.
  if (tm.tm_mday != *day) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

std::string FormatRecord(const DeployRecord& r) {
  // The time comes first and has no key. Every other value goes through encode, so a blank inside
  // a value cannot split the line.
  std::string line = IsoTime(r.time);
  auto add = [&line](std::string_view key, std::string_view value) {
    line += fmt::format(" {}={}", key, encode(value));
  };
  add("host", r.host);
  // The address is one value, user@host:port, encoded as a whole; a user "us er" appears as
  // "us%20er".
  add("address", addressText(r));
  add("server", r.server);
  for (size_t i = 0; i < r.remote.size(); ++i) add(kRoleKeys[i], r.remote[i]);
  add("tls-port", std::to_string(r.tls_port));
  // tls-host is written only when set; ParseRecord treats it as optional and leaves it empty when
  // absent.
  if (!r.tls_host.empty()) add("tls-host", r.tls_host);
  add("sha256", r.sha256);
  add("expires", IsoTime(r.expires));
  return line;
}

platform::Result<DeployRecord> ParseRecord(std::string_view line) {
  std::vector<std::string> words = platform::Fields(line);
  if (words.empty()) return platform::Fail(platform::Error("empty line"));
  DeployRecord r;
  auto time = ParseIsoTime(words[0]);
  if (!time) return platform::Fail(platform::Errorf("{} is no time like 2026-12-17T15:44:20Z", platform::Quote(words[0])));
  r.time = *time;
  std::map<std::string, std::string, std::less<>> values;
  for (size_t i = 1; i < words.size(); ++i) {
    // The split is at the first '=', so a hand-written value that holds a raw '=' still reads.
    const size_t eq = words[i].find('=');
    if (eq == std::string::npos) return platform::Fail(platform::Errorf("{} is no key=value word", platform::Quote(words[i])));
    auto value = decode(std::string_view(words[i]).substr(eq + 1));
    if (!value) return platform::Fail(platform::Errorf("{} holds a broken %-escape", platform::Quote(words[i])));
    // Keys this version does not know are left for the one that wrote them.
    values[words[i].substr(0, eq)] = std::move(*value);
  }
  auto take = [&values](std::string_view key) -> platform::Result<std::string> {
    auto it = values.find(key);
    // A key present with an empty value counts as missing, so "host=" fails just as an absent host
    // does.
    if (it == values.end() || it->second.empty()) return platform::Fail(platform::Errorf("no {}=", key));
    return it->second;
  };
  auto text = [&](std::string_view key, std::string& to) -> platform::Status {
    auto v = take(key);
    if (!v) return platform::Fail(v.error());
    to = std::move(*v);
    return {};
  };
  // Every required key is looked up, and only the first failure in the order host, address,
  // server, ca, crt, key, tls-port, sha256, expires is reported. For example, a line missing both
  // server and expires fails with "no server=".
  platform::Status ok = text("host", r.host);
  std::string address, tls_port, expires;
  for (auto s : {text("address", address), text("server", r.server), text("ca", r.remote[0]),
                 text("crt", r.remote[1]), text("key", r.remote[2]), text("tls-port", tls_port),
                 text("sha256", r.sha256), text("expires", expires)}) {
    if (ok && !s) ok = s;
  }
  if (!ok) return platform::Fail(ok.error());
  if (!parseAddress(address, r)) return platform::Fail(platform::Errorf("address={} is no user@host:port", platform::Quote(address)));
  auto port = parsePort(tls_port);
  if (!port) return platform::Fail(platform::Errorf("tls-port={} is no port", platform::Quote(tls_port)));
  r.tls_port = *port;
  auto until = ParseIsoTime(expires);
  if (!until) return platform::Fail(platform::Errorf("expires={} is no time like 2026-12-17T15:44:20Z", platform::Quote(expires)));
  r.expires = *until;
  // Read directly from the map, so an absent tls-host is not an error.
  if (auto it = values.find("tls-host"); it != values.end()) r.tls_host = it->second;
  return r;
}

RecordFile ReadRecords(const std::string& path) {
  RecordFile file;
  auto lines = platform::LineReader::Open(path, kMaxRecordFileBytes, kMaxLineBytes);
  if (!lines) {
    // A missing directory, or a file where it should be, holds no records either; what is wrong
    // with it is for the files the command needs to tell.
    if (!lines.error().isNotExist() && lines.error().sysErrno() != ENOTDIR) {
      file.warnings.push_back(fmt::format("Could not read the deployment records: {}", lines.error().message()));
    }
    return file;
  }
  // Numbering counts blank and comment lines too, so a warning points at the line as an editor
  // shows it.
  for (size_t number = 1;; ++number) {
    auto line = lines->Next();
    if (!line) {
      // A read error ends reading, and the records already parsed are kept.
      file.warnings.push_back(fmt::format("Could not read the deployment records: {}", line.error().message()));
      return file;
    }
    // An empty optional is the end of the file.
    if (!*line) return file;
    // Surrounding blanks are trimmed before the blank and comment checks, so an indented "#" line
    // is still a comment.
    std::string_view text = platform::TrimSpace(**line);
    if (text.empty() || text.front() == '#') continue;
    auto record = ParseRecord(text);
    if (!record) {
      file.warnings.push_back(fmt::format("Skipping line {} of {}: {}", number, path, record.error().message()));
      continue;
    }
    file.records.push_back(std::move(*record));
  }
}

platform::Status AppendRecord(const std::string& path, const std::string& cn_file, const DeployRecord& record) {
  // lock stays in scope through the append, so runs that share cn_file add their lines one at a
  // time.
  auto lock = LockCommonNames(cn_file);
  if (!lock) return platform::Fail(lock.error());
  return AppendLines(path, {FormatRecord(record)});
}

std::vector<DeployRecord> LatestPerHost(const std::vector<DeployRecord>& records) {
  std::vector<DeployRecord> latest;
  for (const DeployRecord& r : records) {
    // Hosts are matched by alias; a host's place in the result is set by its first appearance.
    auto same = std::find_if(latest.begin(), latest.end(), [&r](const DeployRecord& l) { return l.host == r.host; });
    if (same == latest.end()) {
      latest.push_back(r);
    } else if (r.time >= same->time) {
      *same = r;
    }
  }
  return latest;
}

}  // namespace internal
