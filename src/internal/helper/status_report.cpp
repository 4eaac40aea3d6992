/*
 * Renders a DomainStatus either as the lines of the text report or as one JSON object. Each enum
 * has a longer phrase for text and a short word for JSON. Text from files and servers is passed
 * through oneLine before it reaches a text line, while the JSON writer receives the strings as
 * they are. Expiry is shown in whole days by DaysLeftText in text and by the same truncation in
 * JSON, and ANSI colour is added only to the expiry line.
 */
#include "internal/helper/status_report.h"


#include <fmt/format.h>

#include "platform/text.h"

namespace internal {

namespace {

// A 64-bit value, so that products such as days times kDay are computed without int overflow.
constexpr std::int64_t kDay = std::int64_t{24} * 60 * 60;

// Text from a file or a server on one line of its own: control characters escaped, line feeds
// too, so that a name cannot pass for another line of the report.
std::string oneLine(std::string_view s) {
  std::string t;
  for (char c : s) {
    // A line feed becomes the two printable characters backslash and n. That way EscapeControls,
    // which handles the other control characters, never sees it.
    if (c == '\n') {
      t += "\\n";
    } else {
      t += c;
    }
  }
  return platform::EscapeControls(t);
}

// "2026-12-17 15:44:20 UTC", the form certificate dates are shown in.
std::string utcText(std::int64_t unix_seconds) {
  std::string iso = IsoTime(unix_seconds);  // 2026-12-17T15:44:20Z
  // IsoTime's form puts the 'T' at index 10 and the 'Z' last, so those two characters are replaced
  // and dropped.
  iso[10] = ' ';
  iso.pop_back();
  return iso + " UTC";
}

std::string sshAddress(const DeployRecord& r) {
  // A colon can only be part of an IPv6 literal, which is bracketed so the port stays separable:
  // user@[::1]:22 against user@host:22.
  const bool v6 = r.address.find(':') != std::string::npos;
  return fmt::format("{}@{}{}{}:{}", r.user, v6 ? "[" : "", r.address, v6 ? "]" : "", r.port);
}

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ", ";
    out += oneLine(n);
  }
  return out;
}

std::string_view keyText(KeyState key) {
  switch (key) {
    case KeyState::kMatch: return "matches the certificate";
    case KeyState::kMismatch: return "does not match the certificate";
    case KeyState::kPresent: return "present";
    case KeyState::kMissing: return "missing";
    case KeyState::kUnreadable: return "unreadable";
  }
  // The empty fallback is reached only by a value outside the enum; the same holds for the
  // switches below.
  return "";
}

std::string_view keyWord(KeyState key) {
  switch (key) {
    case KeyState::kMatch: return "match";
    case KeyState::kMismatch: return "mismatch";
    case KeyState::kPresent: return "present";
    case KeyState::kMissing: return "missing";
    case KeyState::kUnreadable: return "unreadable";
  }
  return "";
}

std::string_view csrText(CsrState csr) {
  switch (csr) {
    case CsrState::kNone: return "none";
    case CsrState::kOlder: return "older than the certificate";
    case CsrState::kWaiting: return "waiting for signing";
  }
  return "";
}

std::string_view csrWord(CsrState csr) {
  switch (csr) {
    case CsrState::kNone: return "none";
    case CsrState::kOlder: return "older";
    case CsrState::kWaiting: return "waiting";
  }
  return "";
}

std::string_view stateWord(HostState state) {
  switch (state) {
    case HostState::kCurrent: return "current";
    case HostState::kOutdated: return "outdated";
    case HostState::kUnknown: return "unknown";
    case HostState::kUnreachable: return "unreachable";
  }
  return "";
}

std::string servedText(const ServedStatus& s) {
  // what is built even when it is not used. kCurrent adds nothing because the served certificate
  // equals cert.pem's.
  const std::string what = fmt::format("{} (SHA-256 {}, expires {})", oneLine(s.served.subject),
                                       s.served.fingerprint, s.served.expires);
  switch (s.state) {
    case HostState::kCurrent: return "current";
    case HostState::kOutdated: return "outdated, serves " + what;
    case HostState::kUnknown: return "serves " + what;
    case HostState::kUnreachable: return "unreachable: " + oneLine(s.why);
  }
  return "";
}

}  // namespace

std::string DaysLeftText(std::int64_t not_after, std::int64_t now) {
  // Days are whole and rounded down. A gap of 90000 s gives 1, so "1 day left", while 3600 s gives
  // "less than a day left". not_after equal to now already counts as expired.
  if (not_after > now) {
    const std::int64_t days = (not_after - now) / kDay;
    if (days == 0) return "less than a day left";
    return days == 1 ? "1 day left" : fmt::format("{} days left", days);
  }
  // 200000 s past the end gives 2, so "expired 2 days ago".
  const std::int64_t days = (now - not_after) / kDay;
  if (days == 0) return "expired less than a day ago";
  return days == 1 ? "expired 1 day ago" : fmt::format("expired {} days ago", days);
}

std::string FormatStatusText(const DomainStatus& d, std::int64_t now, Colour colour) {
  std::string out;
  auto line = [&out](std::string_view text, std::string_view value = {}) {
    out += text;
    out += value;
    out += '\n';
  };
  // Warnings about damaged record lines come before the domain's name line.
  for (const std::string& w : d.warnings) line("Warning: ", oneLine(w));
  line(oneLine(d.name), d.legacy ? " (legacy file names)" : "");
  if (d.cert) {
    const CertificateFields& c = *d.cert;
    line("  Common name: ", c.common_name.empty() ? "none" : oneLine(c.common_name));
    line("  Names: ", c.names.empty() ? "none" : joined(c.names));
    line("  Issuer: ", oneLine(c.issuer));
    std::string expires = fmt::format("{} ({})", c.expires, DaysLeftText(c.not_after, now));
    // Colour is added when fewer than kExpiryWarningDays days remain: red once expired, yellow
    // before. The reset code keeps the following lines uncoloured.
    if (colour == Colour::kAnsi && c.not_after - now < kExpiryWarningDays * kDay) {
      expires = (c.not_after <= now ? "\x1b[31m" : "\x1b[33m") + expires + "\x1b[0m";
    }
    line("  Expires: ", expires);
  } else if (!d.cert_problem.empty()) {
    line("  Certificate: unreadable: ", oneLine(d.cert_problem));
  } else {
    line("  No certificate yet");
  }
  if (d.key == KeyState::kUnreadable) {
    line("  Key: unreadable: ", oneLine(d.key_problem));
  } else {
    line("  Key: ", keyText(d.key));
  }
  line("  CSR: ", csrText(d.csr));
  if (d.hosts.empty()) line("  Deployments: none recorded");
  for (const HostStatus& h : d.hosts) {
    const DeployRecord& r = h.record;
    std::string state(stateWord(h.state));
    // An outdated host also shows when its deployed certificate ends. kUnknown is reworded, since
    // there was nothing to compare against.
    if (h.state == HostState::kOutdated) {
      state += fmt::format(" (the certificate deployed expires {})", utcText(r.expires));
    } else if (h.state == HostState::kUnknown) {
      state = "not compared (no certificate)";
    }
    // The record's fields come from a file, so each one, the composed SSH address included, is
    // escaped.
    line(fmt::format("  Deployed to {} ({}, {}) on {}: ", oneLine(r.host), oneLine(sshAddress(r)), oneLine(r.server),
                     utcText(r.time)),
         state);
    // A check line appears only after CheckHosts has filled in served.
    if (h.served) line(fmt::format("    Check {}: ", oneLine(EndpointText(h.served->endpoint))), servedText(*h.served));
  }
  return out;
}

void WriteStatusJson(platform::JsonWriter& json, const DomainStatus& d, std::int64_t now) {
  json.BeginObject();
  json.Key("name").String(d.name);
  json.Key("directory").String(d.dir);
  json.Key("legacy").Bool(d.legacy);
  json.Key("certificate");
  if (d.cert) {
    const CertificateFields& c = *d.cert;
    json.BeginObject();
    json.Key("common_name").String(c.common_name);
    json.Key("names").BeginArray();
    for (const std::string& n : c.names) json.String(n);
    json.EndArray();
    json.Key("subject").String(c.subject);
    json.Key("issuer").String(c.issuer);
    json.Key("expires").String(IsoTime(c.not_after));
    json.Key("expired").Bool(c.not_after <= now);
    // Whole days, negative once expired: -3 for "expired 3 days ago".
    json.Key("days_left").Int(c.not_after > now ? (c.not_after - now) / kDay : -((now - c.not_after) / kDay));
    json.Key("sha256").String(c.fingerprint);
    json.EndObject();
  } else {
    json.Null();
  }
  json.Key("certificate_error");
  // An empty problem is written as null, not as an empty string.
  d.cert_problem.empty() ? json.Null() : json.String(d.cert_problem);
  json.Key("key").String(keyWord(d.key));
  json.Key("key_error");
  d.key_problem.empty() ? json.Null() : json.String(d.key_problem);
  json.Key("csr").String(csrWord(d.csr));
  json.Key("deployments").BeginArray();
  for (const HostStatus& h : d.hosts) {
    const DeployRecord& r = h.record;
    json.BeginObject();
    json.Key("host").String(r.host);
    json.Key("user").String(r.user);
    json.Key("address").String(r.address);
    json.Key("port").String(r.port);
    json.Key("server").String(r.server);
    json.Key("deployed").String(IsoTime(r.time));
    json.Key("sha256").String(r.sha256);
    json.Key("expires").String(IsoTime(r.expires));
    json.Key("paths").BeginObject();
    // The first three entries of remote are written in the order ca, crt, key.
    json.Key("ca").String(r.remote[0]);
    json.Key("crt").String(r.remote[1]);
    json.Key("key").String(r.remote[2]);
    json.EndObject();
    json.Key("tls_host").String(r.tls_host);
    json.Key("tls_port").Int(r.tls_port);
    json.Key("state").String(stateWord(h.state));
    if (h.served) {
      const ServedStatus& s = *h.served;
      json.Key("check").BeginObject();
      json.Key("endpoint").String(EndpointText(s.endpoint));
      json.Key("state").String(stateWord(s.state));
      json.Key("served");
      // An unreachable host has no served certificate, so served is null. error is null whenever
      // why is empty.
      if (s.state == HostState::kUnreachable) {
        json.Null();
      } else {
        json.BeginObject();
        json.Key("subject").String(s.served.subject);
        json.Key("sha256").String(s.served.fingerprint);
        json.Key("expires").String(IsoTime(s.served.not_after));
        json.EndObject();
      }
      json.Key("error");
      s.why.empty() ? json.Null() : json.String(s.why);
      json.EndObject();
    }
    json.EndObject();
  }
  json.EndArray();
  json.EndObject();
}

}  // namespace internal
