// The record of where a domain's certificate went: one line per successful deployment in the
// domain directory, written by `deploy` and read by `status` and `deploy --recorded`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/layout.h"
#include "platform/error.h"

namespace internal {

// The file in a domain directory that holds its records.
inline constexpr std::string_view kRecordFile = "deployments.txt";

struct DeployRecord {
  std::int64_t time = 0;  // when the deployment ended, Unix seconds
  std::string host;       // the SSH alias
  std::string user;
  std::string address;    // the host name or address the alias stood for
  std::string port = "22";  // as the SSH configuration gives it
  std::string server;     // the server type as given
  RemoteFileSet remote;   // CA, CRT, KEY
  int tls_port = 443;
  std::string tls_host;   // empty: `address`
  std::string sha256;     // of the certificate deployed, "AB:CD:..."
  std::int64_t expires = 0;  // its end of validity, Unix seconds
  friend bool operator==(const DeployRecord&, const DeployRecord&) = default;
};

// "2026-12-17T15:44:20Z" and back; nullopt for any other form.
std::string IsoTime(std::int64_t unix_seconds);
std::optional<std::int64_t> ParseIsoTime(std::string_view text);

// One line without its line feed: the time, then key=value words. A value's blanks, controls,
// "%", "=" and "#" are percent-encoded, so every line reads back as it was written and a person
// can still read and edit it.
std::string FormatRecord(const DeployRecord& record);
// Fails with what is wrong with the line: a missing or unreadable word.
platform::Result<DeployRecord> ParseRecord(std::string_view line);

// The records of a file in file order, and a warning for each line that could not be read
// (blank lines and lines starting with "#" are skipped silently). A missing file holds none;
// an unreadable one gives one warning.
struct RecordFile {
  std::vector<DeployRecord> records;
  std::vector<std::string> warnings;
};
RecordFile ReadRecords(const std::string& path);

// Adds the record as one whole line, under the lock of the common-names file `cn_file`.
platform::Status AppendRecord(const std::string& path, const std::string& cn_file, const DeployRecord& record);

// The latest record of each host, in the order the hosts were first recorded.
std::vector<DeployRecord> LatestPerHost(const std::vector<DeployRecord>& records);

}  // namespace internal
