// The remote side of a deployment: the upload of a domain's certificate files as one set, the web
// server's test and reload, and the check of what the server serves afterwards.
#pragma once

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/helper/cert_check.h"
#include "internal/layout.h"
#include "internal/helper/remote_script.h"
#include "internal/helper/ssh.h"
#include "platform/error.h"

namespace internal {

// The web server types keyferry knows: the name of its test and of its service in the remote
// script. nullptr for a name outside httpd, apache, nginx and apache2 (any letter case).
struct WebServer {
  std::string_view name;
  std::string_view test;     // the script's test: httpd, nginx or apache2
  std::string_view service;  // systemctl's and service's name
};
const WebServer* FindWebServer(std::string_view server_type);

// Owner, group and mode that the new file of a role gets: those of the file it replaces (the
// SSH user, unless root, gives way to root; a key loses every bit for others and the set-id
// bits), or root:root with 0600 for a key and 0644 otherwise.
struct Ownership {
  unsigned uid = 0, gid = 0, mode = 0;
  friend bool operator==(const Ownership&, const Ownership&) = default;
};
Ownership NewFileOwnership(size_t role, const remote::TargetState& old, unsigned ssh_uid);

// How the switch of a set ended.
struct SwitchOutcome {
  enum class Result {
    kSwitched,   // the new set is in place (after a passing test, when one ran)
    kUnchanged,  // nothing was replaced; `error` says why
    kRestored,   // the test failed and the old set is back; `error` holds the failure
    kUnknown,    // the connection ended during the switch: either set may be in place
  } result = Result::kUnchanged;
  std::optional<platform::Error> error;
  std::optional<remote::Step> test;     // the test's result, when one ran
  std::optional<remote::Step> retest;   // after kRestored: the old set's test
  std::optional<remote::Step> restore;  // after kRestored: how the undo went
};

// One deployment's remote work over an open client: every file it put in /tmp or beside a target
// is gone again when it is destroyed, unless the connection was lost (the next deployment to
// the same targets then removes it).
class Deployment {
 public:
  // `contents`, when given, is what is uploaded for each role in place of the files' own.
  Deployment(SSHClient& client, const RemoteFileSet& remote, const LocalCertificateFiles& local,
             std::optional<std::array<std::string, 3>> contents = std::nullopt);
  ~Deployment();
  Deployment(const Deployment&) = delete;
  Deployment& operator=(const Deployment&) = delete;

  // Looks at the targets (refusing directories and other non-files), removes what interrupted
  // runs left for them, uploads each file whose target does not already hold it, and stages the
  // uploads beside their targets, each existing target backed up. Nothing live changes. Prints
  // a "Backing up" and an "Uploading" line for each file it uploads.
  platform::Status Stage();

  // What Stage would do to each target, found out without changing anything on the server:
  // the same checks, no upload, and what interrupted runs left is only counted.
  struct FilePlan {
    std::string path;
    enum class Change { kNew, kReplaced, kCurrent } change = Change::kNew;
    size_t leftovers = 0;
  };
  platform::Result<std::vector<FilePlan>> Preview();

  // Puts the staged files in place in one remote command, all or none. With a test ("none": no
  // test) it runs the web server's configuration test right after and, should it fail, puts the
  // old set back and tests again. `limit` bounds each run of the test.
  SwitchOutcome Switch(std::string_view test, int limit_seconds);

  // Reloads the service through systemctl, else service; `limit` bounds each. Fails with
  // "failed to reload service: %v\nOutput: %s".
  platform::Status Reload(std::string_view service, int limit_seconds);

  // Removes what this deployment put in /tmp or beside the targets and did not put in place;
  // the destructor does the same. Nothing is sent on a lost connection.
  void Discard();

  // The remote paths, for messages that send the user to look at them.
  std::string PathList() const;

 private:
  platform::Status readLocal();
  // Reads the local files and looks at the targets, removing leftovers when `clean`; fills
  // inspection_ and replace_. Fails for a target no file can be put at.
  platform::Status inspect(bool clean);

  SSHClient& client_;
  LocalCertificateFiles local_;
  std::optional<std::array<std::string, 3>> given_;
  std::vector<remote::TargetNames> names_;
  std::vector<std::string> contents_;  // of the local files, in role order
  std::vector<std::string> sums_;
  std::optional<remote::Inspection> inspection_;
  std::vector<bool> replace_;
  std::vector<std::string> uploads_;   // made in /tmp and not yet staged
  std::vector<std::string> staged_;    // staged beside a target and not yet switched
};

// A step the remote script reported as failed, worded as a failed command is:
// "command failed: Process exited with status N, output: ...".
platform::Error StepError(const remote::Step& step);

// Everything `deploy` knows once the user has confirmed.
struct DeployRequest {
  std::string host;  // the SSH alias
  SSHConfig entry;
  std::string domain;
  ChosenFiles local;
  // What is uploaded for each role, as CheckCertificateFiles read it; unset: the files' own.
  std::optional<std::array<std::string, 3>> contents;
  RemoteFileSet remote;
  std::string server_type;
  bool skip_validate = false;
  bool skip_reload = false;
  bool skip_tls_check = false;
  int command_timeout = 120;  // seconds, for each test and reload
  std::string tls_host;       // empty: the SSH host's address
  int tls_port = 443;
  // Where a deployment that did what was asked is recorded, under the lock of `cn_file`; empty:
  // nowhere.
  std::string record_file;
  std::string cn_file;
};

struct DeployOutcome {
  bool done = false;   // all that was asked was done
  std::string reason;  // otherwise: the first line of what went wrong
};

// Connects, deploys the set, tests, reloads and checks what the server serves, printing every
// step. After a signal it undoes what it can, says what the server holds, and returns; the caller
// then ends the process as the signal would have.
DeployOutcome RunDeployment(const DeployRequest& request, const SSHOptions& options = {});

// Connects and shows what RunDeployment would do to each remote file, changing nothing; done
// when the deployment would be possible.
DeployOutcome PreviewDeployment(const DeployRequest& request, const SSHOptions& options = {});

}  // namespace internal
