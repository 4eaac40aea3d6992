/*
 * Checks how one domain's status is rendered: the day-count phrase, the text block with and
 * without ANSI colour, and the JSON object. Small builders make a certificate, a deployment, a
 * domain and a check result whose times are fixed offsets from kNow, so every expected string can
 * be written out in full. TextBlocks runs each case without colour and, where the expiry is not
 * near, again with colour to show that colour then adds nothing. ExpiryColours cuts out the single
 * Expires line to pin the yellow and red thresholds, and JsonObject writes two domains into one
 * array and compares the whole document.
 */
#include "internal/helper/status_report.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text.h"

namespace internal {
namespace {

constexpr std::int64_t kNow = 1800000000;  // 2027-01-15T08:00:00Z
// Seconds in a day; offsets below are multiples of it, so a case's distance from kNow reads
// directly in days.
constexpr std::int64_t kDay = 24 * 60 * 60;

// The default not_after is 7732800 seconds, 89.5 days, after kNow, which is why the default block
// reads "89 days left" and never takes colour.
CertificateFields certificate(std::int64_t not_after = 1807732800) {
  CertificateFields c;
  c.common_name = "shop.example.com";
  c.names = {"DNS:shop.example.com", "DNS:www.shop.example.com", "IP:192.0.2.10"};
  c.subject = "CN = shop.example.com";
  c.issuer = "C = DE, O = Example CA, CN = Example CA R1";
  // Turns the ISO form, such as 2027-04-14T20:00:00Z, into the display form 2027-04-14 20:00:00
  // UTC; the first replace swaps the T at index 10 for a space without changing the length, so
  // index 19 still holds the Z for the second.
  c.expires = IsoTime(not_after).replace(10, 1, " ").replace(19, 1, " UTC");
  c.not_after = not_after;
  c.fingerprint = "AA:BB";
  return c;
}

// The recorded fingerprint agrees with the certificate's AA:BB only for kCurrent; expires is that
// of the deployed certificate, which the text prints after an outdated state.
HostStatus host(std::string alias, HostState state, std::string address = "203.0.113.10") {
  HostStatus h;
  h.record = {.time = 1797408000,  // 2026-12-16T08:00:00Z
              .host = std::move(alias),
              .user = "deploy",
              .address = std::move(address),
              .port = "22",
              .server = "nginx",
              .remote = {"/etc/ssl/ca.pem", "/etc/ssl/shop.crt", "/etc/ssl/shop.key"},
              .sha256 = state == HostState::kCurrent ? "AA:BB" : "CC:DD",
              .expires = 1791360000};  // 2026-10-07T08:00:00Z
  h.state = state;
  return h;
}

// The baseline: a certificate, a matching key and a CSR older than the certificate, with no
// deployments or warnings, so each case adds only what it tests.
DomainStatus domain() {
  DomainStatus d;
  d.name = "shop.example.com";
  d.dir = "/home/ada/.config/openssl/shop.example.com";
  d.cert = certificate();
  d.key = KeyState::kMatch;
  d.csr = CsrState::kOlder;
  return d;
}

// An unreachable check carries only an error naming its port; any other carries a served
// certificate whose fingerprint is the domain's for kCurrent and EE:FF otherwise.
ServedStatus served(HostState state, int port) {
  ServedStatus s{.endpoint = {.host = "203.0.113.10", .port = port, .server_name = "shop.example.com"},
                 .state = state};
  if (state == HostState::kUnreachable) {
    s.why = "dial tcp 203.0.113.10:" + std::to_string(port) + ": connection refused";
  } else {
    s.served = {.subject = "CN = shop.example.com", .fingerprint = state == HostState::kCurrent ? "AA:BB" : "EE:FF",
                .expires = "2026-12-01 00:00:00 UTC", .not_after = 1796083200};
  }
  return s;
}

// Whole days are counted toward zero in both directions: 89.5 days gives 89, one second short of a
// day is "less than a day", and a left of exactly 0 already reads as expired, as does anything
// down to one second short of a full day past.
TEST(StatusReport, DaysLeft) {
  struct Case {
    std::int64_t left;
    std::string want;
  };
  const Case cases[] = {
      {89 * kDay + kDay / 2, "89 days left"}, {2 * kDay, "2 days left"},
      {kDay + 1, "1 day left"},               {kDay, "1 day left"},
      {kDay - 1, "less than a day left"},     {1, "less than a day left"},
      {0, "expired less than a day ago"},     {-kDay + 1, "expired less than a day ago"},
      {-kDay, "expired 1 day ago"},           {-3 * kDay - 60, "expired 3 days ago"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left);
    EXPECT_EQ(DaysLeftText(kNow + c.left, kNow), c.want);
  }
}

TEST(StatusReport, TextBlocks) {
  struct Case {
    std::string name;
    DomainStatus domain;
    std::string want;
  };
  std::vector<Case> cases;

  DomainStatus full = domain();
  // The second host has an IPv6 address, which the text wraps in brackets before ":22".
  full.hosts = {host("web1", HostState::kCurrent), host("web2", HostState::kOutdated, "2001:db8::7")};
  full.warnings = {"Skipping line 3 of /home/ada/.config/openssl/shop.example.com/deployments.txt: no host="};
  // The warning comes before the domain's own lines, and the outdated host is followed by the
  // recorded expiry of what it actually holds.
  cases.push_back({"certificate, key, CSR and two hosts", full,
                   "Warning: Skipping line 3 of /home/ada/.config/openssl/shop.example.com/deployments.txt: no host=\n"
                   "shop.example.com\n"
                   "  Common name: shop.example.com\n"
                   "  Names: DNS:shop.example.com, DNS:www.shop.example.com, IP:192.0.2.10\n"
                   "  Issuer: C = DE, O = Example CA, CN = Example CA R1\n"
                   "  Expires: 2027-04-14 20:00:00 UTC (89 days left)\n"
                   "  Key: matches the certificate\n"
                   "  CSR: older than the certificate\n"
                   "  Deployed to web1 (deploy@203.0.113.10:22, nginx) on 2026-12-16 08:00:00 UTC: current\n"
                   "  Deployed to web2 (deploy@[2001:db8::7]:22, nginx) on 2026-12-16 08:00:00 UTC: outdated "
                   "(the certificate deployed expires 2026-10-07 08:00:00 UTC)\n"});

  // With no certificate and no hosts, a single line each stands in for the certificate lines and
  // the deployment lines.
  DomainStatus waiting;
  waiting.name = "api.example.com";
  waiting.key = KeyState::kPresent;
  waiting.csr = CsrState::kWaiting;
  cases.push_back({"key and CSR only", waiting,
                   "api.example.com\n"
                   "  No certificate yet\n"
                   "  Key: present\n"
                   "  CSR: waiting for signing\n"
                   "  Deployments: none recorded\n"});

  // legacy adds a suffix to the name line, cert_problem replaces the certificate lines with one
  // "unreadable" line, a csr left at its default prints "none", and a host with nothing to compare
  // against reads "not compared".
  DomainStatus broken;
  broken.name = "old.example.com";
  broken.legacy = true;
  broken.cert_problem = "certificate file /x/old.example.com.crt holds no PEM certificate";
  broken.key = KeyState::kMissing;
  broken.hosts = {host("web1", HostState::kUnknown)};
  cases.push_back({"legacy, unreadable certificate, no key", broken,
                   "old.example.com (legacy file names)\n"
                   "  Certificate: unreadable: certificate file /x/old.example.com.crt holds no PEM certificate\n"
                   "  Key: missing\n"
                   "  CSR: none\n"
                   "  Deployed to web1 (deploy@203.0.113.10:22, nginx) on 2026-12-16 08:00:00 UTC: "
                   "not compared (no certificate)\n"});

  DomainStatus odd = domain();
  // An empty common name and an empty name list are printed as "none", not left blank.
  odd.cert->common_name = "";
  odd.cert->names = {};
  // Three days and a minute past: the count truncates to 3; expires is set alongside so both
  // fields describe the same moment.
  odd.cert->not_after = kNow - 3 * kDay - 60;
  odd.cert->expires = "2027-01-12 07:59:00 UTC";
  odd.key = KeyState::kUnreadable;
  odd.key_problem = "private key in /x/key.pem is protected by a pass phrase";
  odd.csr = CsrState::kWaiting;
  cases.push_back({"expired, no names, key unreadable", odd,
                   "shop.example.com\n"
                   "  Common name: none\n"
                   "  Names: none\n"
                   "  Issuer: C = DE, O = Example CA, CN = Example CA R1\n"
                   "  Expires: 2027-01-12 07:59:00 UTC (expired 3 days ago)\n"
                   "  Key: unreadable: private key in /x/key.pem is protected by a pass phrase\n"
                   "  CSR: waiting for signing\n"
                   "  Deployments: none recorded\n"});

  // Each host's check result is printed on its own line, indented four spaces, under the
  // deployment it belongs to.
  DomainStatus checked = domain();
  checked.key = KeyState::kMismatch;
  checked.hosts = {host("web1", HostState::kCurrent), host("web2", HostState::kCurrent),
                   host("web3", HostState::kOutdated)};
  checked.hosts[0].served = served(HostState::kCurrent, 443);
  // The recorded state and the checked state are independent: web2 is current by its record, yet
  // the server answers with another certificate, and that line names what it serves.
  checked.hosts[1].served = served(HostState::kOutdated, 8443);
  checked.hosts[2].served = served(HostState::kUnreachable, 443);
  cases.push_back({"what --check found", checked,
                   "shop.example.com\n"
                   "  Common name: shop.example.com\n"
                   "  Names: DNS:shop.example.com, DNS:www.shop.example.com, IP:192.0.2.10\n"
                   "  Issuer: C = DE, O = Example CA, CN = Example CA R1\n"
                   "  Expires: 2027-04-14 20:00:00 UTC (89 days left)\n"
                   "  Key: does not match the certificate\n"
                   "  CSR: older than the certificate\n"
                   "  Deployed to web1 (deploy@203.0.113.10:22, nginx) on 2026-12-16 08:00:00 UTC: current\n"
                   "    Check 203.0.113.10:443: current\n"
                   "  Deployed to web2 (deploy@203.0.113.10:22, nginx) on 2026-12-16 08:00:00 UTC: current\n"
                   "    Check 203.0.113.10:8443: outdated, serves CN = shop.example.com (SHA-256 EE:FF, "
                   "expires 2026-12-01 00:00:00 UTC)\n"
                   "  Deployed to web3 (deploy@203.0.113.10:22, nginx) on 2026-12-16 08:00:00 UTC: outdated "
                   "(the certificate deployed expires 2026-10-07 08:00:00 UTC)\n"
                   "    Check 203.0.113.10:443: unreachable: dial tcp 203.0.113.10:443: connection refused\n"});

  DomainStatus unknown;
  unknown.name = "api.example.com";
  unknown.hosts = {host("web1", HostState::kUnknown)};
  // A check in state kUnknown carries no state word; it only reports what the server serves.
  unknown.hosts[0].served = served(HostState::kUnknown, 443);
  cases.push_back({"served with nothing to compare", unknown,
                   "api.example.com\n"
                   "  No certificate yet\n"
                   "  Key: missing\n"
                   "  CSR: none\n"
                   "  Deployed to web1 (deploy@203.0.113.10:22, nginx) on 2026-12-16 08:00:00 UTC: "
                   "not compared (no certificate)\n"
                   "    Check 203.0.113.10:443: serves CN = shop.example.com (SHA-256 EE:FF, "
                   "expires 2026-12-01 00:00:00 UTC)\n"});

  // Names from files and servers cannot drive the terminal.
  DomainStatus hostile = domain();
  // ESC in the domain name must come out as the four characters \x1b, so the line cannot clear the
  // screen.
  hostile.name = "evil\x1b[2J.example.com";
  // CR and LF are shown as \r and \n, so a name cannot start a fake "  Key:" line of its own.
  hostile.cert->common_name = "a\rb\r\nc\n  Key: matches";
  // BEL is shown as \a, while the backspace in the user name below comes out as \x08.
  hostile.cert->names = {"DNS:x\x07y"};
  // The literal is split so the hex escape ends at 9b; written as one, "\x9b31m" would take the
  // following digits into the escape. The single byte 0x9b is escaped too.
  hostile.cert->issuer = "CN = \x9b" "31m";
  // Escaping applies to every part of the deployment line: alias, user, address and server.
  hostile.hosts = {host("web\x1b]0;t\x07", HostState::kCurrent, "h\x1b")};
  hostile.hosts[0].record.user = "u\x08";
  hostile.hosts[0].record.server = "nginx\x1b";
  hostile.hosts[0].served = served(HostState::kUnreachable, 443);
  hostile.hosts[0].served->why = "TLS handshake failed: \x1b[1m";
  // The warning holds both a raw ESC and the already written text \x1b; only the raw byte changes,
  // and a backslash passes through as it is.
  hostile.warnings = {"Skipping line 1 of /x/\x1b.txt: \"\\x1b\""};
  cases.push_back({"control characters", hostile,
                   "Warning: Skipping line 1 of /x/\\x1b.txt: \"\\x1b\"\n"
                   "evil\\x1b[2J.example.com\n"
                   "  Common name: a\\rb\\r\\nc\\n  Key: matches\n"
                   "  Names: DNS:x\\ay\n"
                   "  Issuer: CN = \\x9b31m\n"
                   "  Expires: 2027-04-14 20:00:00 UTC (89 days left)\n"
                   "  Key: matches the certificate\n"
                   "  CSR: older than the certificate\n"
                   "  Deployed to web\\x1b]0;t\\a (u\\x08@h\\x1b:22, nginx\\x1b) on 2026-12-16 08:00:00 UTC: current\n"
                   "    Check 203.0.113.10:443: unreachable: TLS handshake failed: \\x1b[1m\n"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatStatusText(c.domain, kNow, Colour::kNone), c.want);
    // Colour marks a near or past expiry, and nothing else.
    if (!c.domain.cert || c.domain.cert->not_after - kNow >= 30 * kDay) {
      EXPECT_EQ(FormatStatusText(c.domain, kNow, Colour::kAnsi), c.want);
    }
  }
}

// The threshold is strict: exactly 30 days left stays plain, one second less turns yellow (33) and
// reads 29 days, and from 0 left on it is red (31); the colour wraps date and phrase and is reset
// before the line feed.
TEST(StatusReport, ExpiryColours) {
  struct Case {
    std::int64_t left;
    std::string want;
  };
  const Case cases[] = {
      {40 * kDay, "  Expires: 2027-02-24 08:00:00 UTC (40 days left)\n"},
      {30 * kDay, "  Expires: 2027-02-14 08:00:00 UTC (30 days left)\n"},
      {30 * kDay - 1, "  Expires: \x1b[33m2027-02-14 07:59:59 UTC (29 days left)\x1b[0m\n"},
      {10 * kDay, "  Expires: \x1b[33m2027-01-25 08:00:00 UTC (10 days left)\x1b[0m\n"},
      {1, "  Expires: \x1b[33m2027-01-15 08:00:01 UTC (less than a day left)\x1b[0m\n"},
      {0, "  Expires: \x1b[31m2027-01-15 08:00:00 UTC (expired less than a day ago)\x1b[0m\n"},
      {-100 * kDay, "  Expires: \x1b[31m2026-10-07 08:00:00 UTC (expired 100 days ago)\x1b[0m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left);
    DomainStatus d = domain();
    d.cert = certificate(kNow + c.left);
    const std::string text = FormatStatusText(d, kNow, Colour::kAnsi);
    const size_t at = text.find("  Expires: ");
    ASSERT_NE(at, std::string::npos);
    // Cuts from the start of the Expires line through its line feed, so only that line is
    // compared.
    EXPECT_EQ(text.substr(at, text.find('\n', at) + 1 - at), c.want);
    // Without colour no ESC appears anywhere in the block, whatever the expiry.
    EXPECT_EQ(FormatStatusText(d, kNow, Colour::kNone).find('\x1b'), std::string::npos);
  }
}

TEST(StatusReport, JsonObject) {
  DomainStatus d = domain();
  d.cert->names = {"DNS:shop.example.com"};
  d.hosts = {host("web1", HostState::kOutdated), host("web2", HostState::kCurrent)};
  d.hosts[0].record.tls_host = "www.example.com";
  d.hosts[0].served = served(HostState::kOutdated, 443);
  d.hosts[1].served = served(HostState::kUnreachable, 8443);
  DomainStatus none;
  none.name = "api\x1b.example.com";
  none.dir = "/home/ada/.config/openssl/api\x1b.example.com";
  none.cert_problem = "certificate file /x/cert.pem holds no PEM certificate";
  none.key = KeyState::kUnreadable;
  none.key_problem = "key file /x/key.pem holds no PEM private key";
  none.csr = CsrState::kWaiting;
  // Half a day past: "expired" is true while days_left is 0, the same truncation toward zero as
  // the text.
  d.cert->not_after = kNow - kDay / 2;
  d.cert->expires = "2027-01-14 20:00:00 UTC";

  platform::JsonWriter json;
  // Two objects in one array show that WriteStatusJson writes a single value and leaves separators
  // and indentation to the writer.
  json.BeginArray();
  WriteStatusJson(json, d, kNow);
  WriteStatusJson(json, none, kNow);
  json.EndArray();
  // Times here are ISO 8601 rather than the text's display form, tls_host is an empty string when
  // none is recorded, and each deployment carries its own state beside its check's state.
  EXPECT_EQ(json.str(), R"([
  {
    "name": "shop.example.com",
    "directory": "/home/ada/.config/openssl/shop.example.com",
    "legacy": false,
    "certificate": {
      "common_name": "shop.example.com",
      "names": [
        "DNS:shop.example.com"
      ],
      "subject": "CN = shop.example.com",
      "issuer": "C = DE, O = Example CA, CN = Example CA R1",
      "expires": "2027-01-14T20:00:00Z",
      "expired": true,
      "days_left": 0,
      "sha256": "AA:BB"
    },
    "certificate_error": null,
    "key": "match",
    "key_error": null,
    "csr": "older",
    "deployments": [
      {
        "host": "web1",
        "user": "deploy",
        "address": "203.0.113.10",
        "port": "22",
        "server": "nginx",
        "deployed": "2026-12-16T08:00:00Z",
        "sha256": "CC:DD",
        "expires": "2026-10-07T08:00:00Z",
        "paths": {
          "ca": "/etc/ssl/ca.pem",
          "crt": "/etc/ssl/shop.crt",
          "key": "/etc/ssl/shop.key"
        },
        "tls_host": "www.example.com",
        "tls_port": 443,
        "state": "outdated",
        "check": {
          "endpoint": "203.0.113.10:443",
          "state": "outdated",
          "served": {
            "subject": "CN = shop.example.com",
            "sha256": "EE:FF",
            "expires": "2026-12-01T00:00:00Z"
          },
          "error": null
        }
      },
      {
        "host": "web2",
        "user": "deploy",
        "address": "203.0.113.10",
        "port": "22",
        "server": "nginx",
        "deployed": "2026-12-16T08:00:00Z",
        "sha256": "AA:BB",
        "expires": "2026-10-07T08:00:00Z",
        "paths": {
          "ca": "/etc/ssl/ca.pem",
          "crt": "/etc/ssl/shop.crt",
          "key": "/etc/ssl/shop.key"
        },
        "tls_host": "",
        "tls_port": 443,
        "state": "current",
        "check": {
          "endpoint": "203.0.113.10:8443",
          "state": "unreachable",
          "served": null,
          "error": "dial tcp 203.0.113.10:8443: connection refused"
        }
      }
    ]
  },
  {
    "name": "api\u001b.example.com",
    "directory": "/home/ada/.config/openssl/api\u001b.example.com",
    "legacy": false,
    "certificate": null,
    "certificate_error": "certificate file /x/cert.pem holds no PEM certificate",
    "key": "unreadable",
    "key_error": "key file /x/key.pem holds no PEM private key",
    "csr": "waiting",
    "deployments": []
  }
]
)");
}

}  // namespace
}  // namespace internal
