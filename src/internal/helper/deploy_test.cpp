/*
 * Table tests for two deployment helpers. FindWebServer maps a server name, in any letter case, to
 * the test and service names it uses, and it refuses names with surrounding blanks or unknown
 * spellings. NewFileOwnership picks the uid, gid and mode for a file about to be written, from the
 * file's role, what is at the target now and the SSH login's uid. Each row runs under
 * SCOPED_TRACE, so a failure names its row.
 */
#include "internal/helper/deploy.h"

#include <gtest/gtest.h>

namespace {

TEST(FindWebServer, NamesSelectTheirTestAndServiceInAnyLetterCase) {
  struct Row {
    std::string name, test, service;  // test "" for a name that is refused
  };
  const Row rows[] = {
      {"nginx", "nginx", "nginx"},   {"NGINX", "nginx", "nginx"},       {"httpd", "httpd", "httpd"},
      {"HTTPD", "httpd", "httpd"},   {"apache", "httpd", "httpd"},      {"Apache2", "apache2", "apache2"},
      {" nginx", "", ""},            {"ngx", "", ""},                   {"iis", "", ""},
      {"nginx ", "", ""},            {"", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.name));
    const internal::WebServer* server = internal::FindWebServer(row.name);
    // An empty expected test name marks a row whose name must be refused, so only the null result
    // is checked.
    if (row.test.empty()) {
      EXPECT_EQ(server, nullptr);
      continue;
    }
    // ASSERT rather than EXPECT, because the lines below dereference the pointer.
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(server->test, row.test);
    EXPECT_EQ(server->service, row.service);
  }
}

TEST(NewFileOwnership, KeepsWhatTheOldFileHadButNeverLetsOthersAtAKey) {
  using Kind = internal::remote::TargetState::Kind;
  using internal::Ownership;
  auto file = [](unsigned uid, unsigned gid, unsigned mode) {
    internal::remote::TargetState s;
    s.kind = Kind::kFile;
    s.uid = uid;
    s.gid = gid;
    s.mode = mode;
    return s;
  };
  // A default TargetState stands for a target that does not exist yet. For such targets the rows
  // expect root ownership, with 0600 for the key role and 0644 for the others.
  internal::remote::TargetState missing;
  struct Row {
    std::string name;
    size_t role;
    internal::remote::TargetState old;
    unsigned ssh_uid;
    Ownership want;
  };
  // Worked cases: a key at 0666 comes back 0660, so the bits for others go while owner and group
  // keep theirs. A file owned by uid 1000, written while logged in as 1000, gets uid 0 but keeps
  // gid 1000.
  const Row rows[] = {
      {"new key", internal::kKeyRole, missing, 1000, {0, 0, 0600}},
      {"new certificate", 1, missing, 1000, {0, 0, 0644}},
      {"new CA file", 0, missing, 0, {0, 0, 0644}},
      {"key shared with a group", internal::kKeyRole, file(0, 107, 0640), 1000, {0, 107, 0640}},
      {"key others may read or write", internal::kKeyRole, file(0, 0, 0666), 1000, {0, 0, 0660}},
      {"read-only certificate", 1, file(33, 33, 0444), 1000, {33, 33, 0444}},
      {"set-id bits go", 1, file(0, 0, 06755), 1000, {0, 0, 0755}},
      {"owned by the SSH user", 1, file(1000, 1000, 0644), 1000, {0, 1000, 0644}},
      {"owned by root logging in as root", 1, file(0, 0, 0644), 0, {0, 0, 0644}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(internal::NewFileOwnership(row.role, row.old, row.ssh_uid), row.want);
  }
}

}  // namespace
