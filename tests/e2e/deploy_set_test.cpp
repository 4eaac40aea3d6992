// A deployment as one transaction, against the fixture's real sshd and, where it matters, a real
// nginx: whatever happens at whatever moment (a signal, SIGKILL, a stalled link, a full disk, a
// failed test), the server ends with the whole old set or the whole new one, and nothing of the
// run stays in /tmp or beside the targets.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/helper/deploy.h"
#include "support/delay_relay.h"
#include "support/deploy_fixture.h"
#include "support/pty.h"

namespace {

using testing::EndsWith;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;
using namespace testing_support;

class DeploySetTest : public DeployTest {
 protected:
  // The domain signed anew, over a server that holds an older certificate, key and CA file.
  void SetUpOldAndNew(const std::string& serial) {
    ASSERT_NO_FATAL_FAILURE(NewDomain());
    SignDomain(*ca_, serial);
    old_ = SelfSigned("0abc");
    PlaceRemote(old_, SelfSigned("0abd").cert);
    old_ca_ = ReadFileOr(files_.ca);
  }

  std::vector<std::string> DeployArgs(std::vector<std::string> extra) const {
    std::vector<std::string> args = {"deploy",   "--host",     "web",     "--domain",   kDomain,
                                     "--ca-path", files_.ca,   "--crt-path", files_.crt, "--key-path",
                                     files_.key,  "--skip-tls-check"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  // keyferry deploy at a terminal, answered "y".
  std::unique_ptr<PtyProcess> StartDeploy(std::vector<std::string> extra) const {
    PtyOptions o;
    o.args = DeployArgs(std::move(extra));
    o.env = {{"HOME", home_.path()}};
    o.timeout_seconds = 60;
    auto p = std::make_unique<PtyProcess>(o);
    EXPECT_TRUE(p->WaitFor("Continue with deployment"));
    p->Send("y\r");
    return p;
  }

  bool HoldsOldSet() const {
    return ReadFileOr(files_.crt) == old_.cert && ReadFileOr(files_.key) == old_.key &&
           ReadFileOr(files_.ca) == old_ca_;
  }
  bool HoldsNewSet() const {
    return ReadFileOr(files_.crt) == ReadFileOr(domainDir() + "/cert.pem") &&
           ReadFileOr(files_.key) == ReadFileOr(domainDir() + "/key.pem") &&
           ReadFileOr(files_.ca) == ReadFileOr(domainDir() + "/ca.pem");
  }

  KeyPair old_;
  std::string old_ca_;
};

// --- Signals.

TEST_F(DeploySetTest, ASignalAtAnyStepLeavesAWholeSetAndNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(SetUpOldAndNew("3001"));
  // The held step, what the run says about the server once it has stopped, and which set the
  // server holds once the step has gone on.
  struct Step {
    std::string name;
    std::string held;  // an operation of the remote script, or a remote program
    std::string said;
    bool new_set;
  };
  const Step steps[] = {
      {"after the uploads", "stage", "Deployment interrupted: no file on the server was replaced.", false},
      {"while staging", "chown", "Deployment interrupted: no file on the server was replaced.", false},
      {"at the switch", "switch",
       "Deployment interrupted while the server switched the files: it ends with either the whole previous "
       "set or the whole new one. Look at " + files_.ca + ", " + files_.crt + ", " + files_.key + ".",
       true},
      {"during the configuration test", "nginx",
       "Deployment interrupted while the server switched the files:", true},
  };
  Tool("chown", Gate("chown") + "exec /usr/bin/chown \"$@\"");
  Tool("nginx", Gate("nginx") + "echo 'nginx: configuration file test is successful'");
  for (const Step& step : steps) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(step.name + ", signal " + std::to_string(sig));
      PlaceRemote(old_, old_ca_);
      ::unlink(sudoLog().c_str());
      Hold(step.held);
      auto p = StartDeploy({"--server", "nginx"});
      ASSERT_TRUE(Arrived(step.held)) << p->Output();
      p->Kill(sig);
      PtyExit e = p->Finish();
      EXPECT_FALSE(e.timed_out);
      EXPECT_EQ(e.signal, sig);
      EXPECT_THAT(p->Output(), HasSubstr(step.said)) << p->Output();
      // The held step goes on without keyferry: the server settles on one whole set.
      Release(step.held);
      const std::string op = step.held == "chown" ? "stage" : step.held == "nginx" ? "switch" : step.held;
      EXPECT_TRUE(Ended(op));
      EXPECT_EQ(step.new_set ? HoldsNewSet() : HoldsOldSet(), true);
      ExpectConsistentAndClean();
      ::unlink((*tools_ / ("at-" + step.held)).c_str());
    }
  }
}

TEST_F(DeploySetTest, SigkillLeavesOnlyPrivateLeftoversThatTheNextRunRemoves) {
  ASSERT_NO_FATAL_FAILURE(SetUpOldAndNew("3002"));
  struct Row {
    std::string name;
    std::string held;
    size_t left;  // files left: the uploads in /tmp, or the staged copies
  };
  const Row rows[] = {
      {"during the uploads, whose staging never runs", "stage", 3},
      {"at the switch, which never runs", "switch", 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PlaceRemote(old_, old_ca_);
    ::unlink(sudoLog().c_str());
    Hold(row.held);
    auto p = StartDeploy({"--skip-validate", "--skip-reload"});
    ASSERT_TRUE(Arrived(row.held)) << p->Output();
    p->Kill(SIGKILL);
    p->Finish();
    // As if the connection had died before the step reached the server.
    Release(row.held, true);
    ASSERT_TRUE(Ended(row.held));
    ::unlink((*tools_ / ("abort-" + row.held)).c_str());
    ::unlink((*tools_ / ("at-" + row.held)).c_str());
    EXPECT_TRUE(HoldsOldSet());
    std::vector<std::string> left = LeftUploads();
    for (std::string& name : left) name = "/tmp/" + name;
    for (const std::string& staged : StagedCopies()) left.push_back(staged);
    ASSERT_EQ(left.size(), row.left);
    for (const std::string& path : left) {
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u) << path;
      EXPECT_EQ(st.st_uid, ::getuid()) << path;
    }

    // The next deployment to the same targets removes them and says so in one line.
    RunResult r = Deploy({"--skip-validate", "--skip-reload"});
    EXPECT_THAT(r.out, HasSubstr(fmt::format("Removed {} files that an interrupted deployment left behind: ",
                                             row.left)));
    EXPECT_THAT(r.out, EndsWith(banner(kDomain, "web", false)));
    EXPECT_TRUE(HoldsNewSet());
    ExpectConsistentAndClean();
  }
}

// --- A connection that stalls.

TEST_F(DeploySetTest, AStallDuringTheSwitchEndsWithinTheBoundAndSaysWhereToLook) {
  ASSERT_NO_FATAL_FAILURE(SetUpOldAndNew("3003"));
  std::string error;
  auto relay = DelayRelay::Start(DELAY_RELAY_BINARY, server_->port(), 0, &error);
  ASSERT_NE(relay, nullptr) << error;
  ScopedEnv home("HOME", home_.path());
  WriteFile(home_ / ".ssh/known_hosts",
            "[" + server_->host() + "]:" + std::to_string(relay->port()) + " " + server_->hostKey() + "\n");
  const std::string dir = domainDir();
  internal::DeployRequest request{
      .host = "web",
      .entry = {.host = "web",
                .hostname = server_->host(),
                .user = CurrentUser(),
                .port = std::to_string(relay->port()),
                .identity_file = key_->path},
      .domain = kDomain,
      .local = {{dir + "/ca.pem", dir + "/cert.pem", dir + "/key.pem"}, false},
      .remote = {files_.ca, files_.crt, files_.key},
      .server_type = "nginx",
      .skip_validate = true,
      .skip_reload = true,
  };
  Hold("switch");
  std::thread stall([&] {
    if (Arrived("switch")) {
      relay->Pause();
      Release("switch");
    }
  });
  testing::internal::CaptureStdout();
  const auto start = std::chrono::steady_clock::now();
  const bool done = internal::RunDeployment(
                        request, {.timeout = std::chrono::seconds(2), .keepalive_interval = std::chrono::seconds(1)})
                        .done;
  const auto took = std::chrono::steady_clock::now() - start;
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  stall.join();
  relay->Resume();
  EXPECT_FALSE(done);
  EXPECT_THAT(out, HasSubstr("Failed to deploy certificates: command failed: ssh: connection lost: keep-alive "
                             "timed out: no answer from the server within 2 s, output: \n"
                             "The server holds either the whole previous set or the whole new one; look at " +
                             files_.ca + ", " + files_.crt + ", " + files_.key + ".\n"));
  // One keep-alive interval and one time-out after the last answer, not one per step.
  EXPECT_LT(took, std::chrono::seconds(15));
  ASSERT_TRUE(Ended("switch"));
  EXPECT_TRUE(HoldsNewSet());
  ExpectConsistentAndClean();
}

// --- The configuration test, the reload and retries.

TEST_F(DeploySetTest, AFailedTestPutsTheWholeOldSetBackAndTestsItAgain) {
  // A 1024-bit key is fine to keyferry and refused by OpenSSL's default security level, which
  // nginx -t applies: the new set fails the real test, the old one passes it.
  ASSERT_NO_FATAL_FAILURE(NewDomain());
  RunResult made = RunKeyferry(home_.path(), {"new", "--no-interactive", "--cn", kDomain, "--email", kEmail,
                                              "--key-size", "1024"},
                               "y\n");
  ASSERT_THAT(made.out, HasSubstr("--- CSR generated successfully!"));
  SignDomain(*ca_, "3004");
  const KeyPair old = Issued(*ca_, "0abc");
  PlaceRemote(old, ca_->Pem());
  Nginx nginx(files_);
  Tool("nginx", nginx.WrapperBody());
  ASSERT_THAT(nginx.TestOutput(), HasSubstr("test is successful"));
  ::unlink(calls().c_str());

  RunResult r = Deploy({"--server", "nginx"});
  const std::string after = splitAtPrompt(r.out).after;
  EXPECT_THAT(after, HasSubstr("Configuration validation failed: configuration validation failed: command "
                               "failed: Process exited with status 1\nOutput: "));
  EXPECT_THAT(after, HasSubstr("ee key too small"));
  EXPECT_THAT(after, EndsWith("The previous files are back in place and pass the test; nothing was "
                              "reloaded.\nPlease check the configuration manually.\n"));
  EXPECT_THAT(Calls(), testing::ElementsAre("nginx -t", "nginx -t"));
  EXPECT_EQ(ReadFileOr(files_.crt), old.cert);
  EXPECT_EQ(ReadFileOr(files_.key), old.key);
  EXPECT_THAT(nginx.TestOutput(), HasSubstr("test is successful"));
  ExpectConsistentAndClean();
}

TEST_F(DeploySetTest, ARetryAfterAFailedReloadKeepsTheLastWorkingSetInTheBackups) {
  ASSERT_NO_FATAL_FAILURE(SetUpOldAndNew("3005"));
  ScriptedTool("nginx", "nginx: configuration file test is successful\n", 0);
  ScriptedTool("systemctl", "Failed to reload nginx.service: Unit not found.\n", 1);
  ScriptedTool("service", "nginx: unrecognized service\n", 1);
  RunResult r = Deploy({"--server", "nginx"});
  EXPECT_THAT(r.out, EndsWith("Please reload the service manually.\n"));
  EXPECT_TRUE(HoldsNewSet());

  // The retry finds every file in place: nothing is uploaded or backed up again.
  ScriptedTool("systemctl", "", 0);
  const std::string dir = domainDir();
  r = Deploy({"--server", "nginx"});
  EXPECT_THAT(splitAtPrompt(r.out).after,
              StartsWith("\nConnecting to web...\nConnected successfully!\n\nDeploying certificates...\n" +
                         keptLine(files_.ca, dir + "/ca.pem") + keptLine(files_.crt, dir + "/cert.pem") +
                         keptLine(files_.key, dir + "/key.pem") + "Certificates deployed successfully!\n"));
  EXPECT_THAT(r.out, EndsWith(banner(kDomain, "web")));
  EXPECT_EQ(ReadFileOr(files_.crt + ".backup"), old_.cert);
  EXPECT_EQ(ReadFileOr(files_.key + ".backup"), old_.key);
  EXPECT_EQ(ReadFileOr(files_.ca + ".backup"), old_ca_);
  EXPECT_FALSE(PathExists(files_.crt + ".backup.1"));

  // A later deployment of another certificate keeps the generation before.
  SignDomain(*ca_, "3006");
  const std::string second = ReadFileOr(files_.crt);
  r = Deploy({"--server", "nginx"});
  EXPECT_THAT(r.out, EndsWith(banner(kDomain, "web")));
  EXPECT_EQ(ReadFileOr(files_.crt + ".backup"), second);
  EXPECT_EQ(ReadFileOr(files_.crt + ".backup.1"), old_.cert);
  ExpectConsistentAndClean();
}

TEST_F(DeploySetTest, AHangingTestIsEndedAtTheCommandTimeOut) {
  ASSERT_NO_FATAL_FAILURE(SetUpOldAndNew("3007"));
  const std::string marker = "keyferry-hang-" + std::to_string(::getpid());
  Tool("nginx", "exec sh -c 'sleep 1000' " + marker);
  RunResult r = Deploy({"--server", "nginx", "--command-timeout", "2"});
  EXPECT_THAT(splitAtPrompt(r.out).after,
              HasSubstr("Configuration validation failed: configuration validation failed: command timed out "
                        "after 2 s\nOutput: \nThe previous files are back in place, but they fail the test too: "
                        "command timed out after 2 s\n"));
  EXPECT_TRUE(HoldsOldSet());
  // The remote test program is gone.
  RunOptions o;
  o.program = "/usr/bin/pgrep";
  o.args = {"-f", marker};
  EXPECT_EQ(testing_support::Run(o).out, "");
  ExpectConsistentAndClean();
}

TEST_F(DeploySetTest, SudoWarningsAndLoginChatterAreNotResults) {
  ASSERT_NO_FATAL_FAILURE(SetUpOldAndNew("3008"));
  WriteFile(*tools_ / "sudo-chatter", "");
  ScriptedTool("nginx", "nginx: configuration file test is successful\n", 0);
  ScriptedTool("systemctl", "", 0);
  RunResult r = Deploy({"--server", "nginx"});
  ::unlink((*tools_ / "sudo-chatter").c_str());
  EXPECT_THAT(r.out, EndsWith(banner(kDomain, "web")));
  EXPECT_TRUE(HoldsNewSet());
  ExpectConsistentAndClean();
}

TEST_F(DeploySetTest, ALogFileShowsEachStepUpToASignal) {
  ASSERT_NO_FATAL_FAILURE(SetUpOldAndNew("300d"));
  // Standard output is a file, as under cron or with `> deploy.log`.
  const std::string log = home_ / "deploy.log";
  std::vector<std::string> args = DeployArgs({"--skip-validate", "--skip-reload"});
  ExecVector argv = MakeArgv(KEYFERRY_BINARY, args);
  ExecVector env = MakeEnv({{"HOME", home_.path()}}, {});
  Hold("switch");
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::execve(KEYFERRY_BINARY, argv.get(), env.get());
    ::_exit(127);
  }
  // Standard input is not a terminal: the confirmation reads a line, and /dev/null has none.
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_THAT(ReadFileOr(log), EndsWith("Deployment cancelled.\n"));

  // Answered through a pipe this time.
  int answer[2];
  ASSERT_EQ(::pipe(answer), 0);
  pid = ::fork();
  if (pid == 0) {
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(answer[0], 0);
    ::dup2(out, 1);
    ::close(answer[1]);
    ::execve(KEYFERRY_BINARY, argv.get(), env.get());
    ::_exit(127);
  }
  ::close(answer[0]);
  ASSERT_EQ(::write(answer[1], "y\n", 2), 2);
  ::close(answer[1]);
  ASSERT_TRUE(Arrived("switch"));
  // Everything up to the switch is in the file while the run still waits there.
  const std::string before = ReadFileOr(log);
  EXPECT_THAT(before, HasSubstr("Uploading " + domainDir() + "/key.pem to " + files_.key + "...\n"));
  ::kill(pid, SIGTERM);
  ::waitpid(pid, &status, 0);
  Release("switch");
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_THAT(ReadFileOr(log), HasSubstr("Deployment interrupted while the server switched the files"));
  ASSERT_TRUE(Ended("switch"));
  EXPECT_TRUE(HoldsNewSet());
  ExpectConsistentAndClean();
}

// --- What the server serves afterwards.

TEST_F(DeploySetTest, AServerThatServesAnotherCertificateFailsTheRun) {
  ASSERT_NO_FATAL_FAILURE(SetUpOldAndNew("300e"));
  Nginx nginx(files_);
  nginx.Start();
  Tool("nginx", nginx.WrapperBody());
  // A reload that reloads nothing: nginx goes on serving the old certificate.
  ScriptedTool("systemctl", "", 0);
  RunResult r = Deploy({"--server", "nginx", "--tls-port", std::to_string(nginx.port())});
  const std::string fp = mustRun("/usr/bin/openssl", {"x509", "-noout", "-fingerprint", "-sha256"}, old_.cert);
  EXPECT_THAT(r.out, EndsWith(fmt::format("Failed to check the served certificate: 127.0.0.1:{} serves CN = {} "
                                          "(SHA-256 {}, expires ",
                                          nginx.port(), kDomain, fp.substr(fp.find('=') + 1, 95)) +
                              r.out.substr(r.out.rfind(", expires ") + 10, 23) + ") instead of the new one\n"));
  EXPECT_THAT(r.out, testing::Not(HasSubstr("is now active")));
  EXPECT_TRUE(HoldsNewSet());
  ExpectConsistentAndClean();
}

TEST_F(DeploySetTest, NoTlsServerIsAWarningAfterASuccessfulDeployment) {
  ASSERT_NO_FATAL_FAILURE(SetUpOldAndNew("300f"));
  ScriptedTool("nginx", "nginx: configuration file test is successful\n", 0);
  ScriptedTool("systemctl", "", 0);
  const int port = FreeLoopbackPort();
  RunResult r = Deploy({"--server", "nginx", "--tls-port", std::to_string(port)});
  EXPECT_THAT(r.out, EndsWith(fmt::format("Service reloaded successfully: \n"
                                          "Warning: Could not check the served certificate: dial tcp 127.0.0.1:{}: "
                                          "connection refused\n",
                                          port) +
                              banner(kDomain, "web")));
  EXPECT_TRUE(HoldsNewSet());
}

// --- Names and places.

TEST_F(DeploySetTest, ATargetThatBecomesADirectoryBeforeTheSwitchChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(SetUpOldAndNew("3009"));
  Hold("switch");
  auto p = StartDeploy({"--skip-validate", "--skip-reload"});
  ASSERT_TRUE(Arrived("switch")) << p->Output();
  // The key has gone and a directory stands in its place: the certificate and CA file, renamed
  // first, go back.
  ::unlink(files_.key.c_str());
  MakeDirs(files_.key + "/inside");
  Release("switch");
  PtyExit e = p->Finish();
  ::unlink((*tools_ / "at-switch").c_str());
  EXPECT_EQ(e.status, 1);
  EXPECT_THAT(p->Output(), HasSubstr("Failed to deploy certificates: failed to upload " + domainDir() +
                                     "/key.pem: failed to move file to final location: command failed: Process "
                                     "exited with status 1, output: "));
  EXPECT_THAT(p->Output(), HasSubstr("directory"));
  EXPECT_THAT(p->Output(), HasSubstr("No file on the server was replaced.\r\n"));
  EXPECT_EQ(ReadFileOr(files_.crt), old_.cert);
  EXPECT_EQ(ReadFileOr(files_.ca), old_ca_);
  EXPECT_THAT(DirNames(files_.key), testing::ElementsAre("inside"));
  EXPECT_THAT(LeftUploads(), IsEmpty());
  EXPECT_THAT(StagedCopies(), IsEmpty());
}

TEST_F(DeploySetTest, ATargetWithTheLongestLegalNameDeploysAndIsBackedUp) {
  ASSERT_NO_FATAL_FAILURE(SetUpOldAndNew("300a"));
  // 255 bytes, the most a name may hold; no byte more fits ".backup" or a staging suffix.
  const std::string name = std::string(250, 'c') + ".cert";
  ASSERT_EQ(name.size(), 255u);
  files_.crt = remote_ / ("certs/" + name);
  WriteFile(files_.crt, old_.cert);
  RunResult r = Deploy({"--skip-validate", "--skip-reload"});
  EXPECT_THAT(r.out, EndsWith(banner(kDomain, "web", false)));
  EXPECT_TRUE(HoldsNewSet());
  std::vector<std::string> backups;
  for (const std::string& n : DirNames(remote_ / "certs")) {
    if (n.starts_with("ccc") && n.ends_with(".backup")) backups.push_back(n);
  }
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_LE(backups[0].size(), 255u - 2);  // room for the generations ".1" and ".2"
  EXPECT_THAT(backups[0], StartsWith(std::string(200, 'c')));
  EXPECT_EQ(ReadFileOr(remote_ / ("certs/" + backups[0])), old_.cert);
  ExpectConsistentAndClean();
}

// --- Owners and modes.

struct Ownership {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  friend bool operator==(const Ownership&, const Ownership&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Ownership& o) {
    return os << o.uid << ":" << o.gid << " " << std::oct << o.mode << std::dec;
  }
};

Ownership ownershipOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {0, 0, 0};
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// A group other than root's that the system has: the one keys are shared with on Debian, or
// any other.
gid_t otherGroup() {
  if (const group* g = ::getgrnam("ssl-cert")) return g->gr_gid;
  if (const group* g = ::getgrnam("daemon")) return g->gr_gid;
  return 1;
}

TEST_F(DeploySetTest, ReplacedFilesKeepTheirOwnersAndModesAndAKeyStaysPrivate) {
  ASSERT_NO_FATAL_FAILURE(SetUpOldAndNew("300b"));
  const gid_t group = otherGroup();
  struct Row {
    std::string name;
    std::string target;  // relative to the remote directory; "": the default of the role
    std::optional<Ownership> before;  // nullopt: the file does not exist yet
    Ownership want;
    size_t role;  // 0 CA, 1 certificate, 2 key
  };
  const Row rows[] = {
      {"a key shared with a group", "private/shop.example.com.key", Ownership{0, group, 0640},
       {0, group, 0640}, 2},
      {"a key others could read", "private/shop.example.com.key", Ownership{0, 0, 0644}, {0, 0, 0640}, 2},
      {"a key path without \"key\" in its name", "private/tls.pem", std::nullopt, {0, 0, 0600}, 2},
      {"a read-only certificate", "certs/shop.example.com.crt", Ownership{0, group, 0444}, {0, group, 0444}, 1},
      {"a new certificate", "new/shop.example.com.crt", std::nullopt, {0, 0, 0644}, 1},
      {"a new CA file", "new/ca.pem", std::nullopt, {0, 0, 0644}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    files_ = remoteFilesUnder(remote_.path());
    PlaceRemote(old_, old_ca_);
    std::string* target = row.role == 0 ? &files_.ca : row.role == 1 ? &files_.crt : &files_.key;
    *target = remote_ / row.target;
    ::unlink(target->c_str());
    ::unlink((*target + ".backup").c_str());
    if (row.before) {
      const std::string old_content = row.role == 2 ? old_.key : row.role == 1 ? old_.cert : old_ca_;
      MakeDirs(target->substr(0, target->rfind('/')));
      WriteFile(*target, old_content);
      ASSERT_EQ(::chown(target->c_str(), row.before->uid, row.before->gid), 0);
      ASSERT_EQ(::chmod(target->c_str(), row.before->mode), 0);
    }
    RunResult r = Deploy({"--skip-validate", "--skip-reload"});
    EXPECT_THAT(r.out, EndsWith(banner(kDomain, "web", false)));
    EXPECT_EQ(ownershipOf(*target), row.want);
    if (row.before) {
      EXPECT_EQ(ownershipOf(*target + ".backup"), *row.before);
    }
    ExpectConsistentAndClean();
  }
}

// The README's sudo rule for a deploy user that is not root, installed for the suite.
class NonRootUser : public DeploySetTest {
 protected:
  static constexpr char kUser[] = "keyferry-deploy-test";
  static constexpr char kSudoers[] = "/etc/sudoers.d/keyferry-deploy-test";

  void SetUp() override {
    DeploySetTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (::getuid() != 0) GTEST_SKIP() << "needs root to add a user";
    if (::getpwnam(kUser) == nullptr) {
      RunOptions o;
      o.program = "/usr/sbin/useradd";
      // "*": no password, and not a locked account, which sshd would turn away.
      o.args = {"--system", "--no-create-home", "--shell", "/bin/sh", "--password", "*", kUser};
      RunResult r = testing_support::Run(o);
      if (r.status != 0) GTEST_SKIP() << "cannot add a user: " << r.err;
      added_ = true;
    }
    const passwd* pw = ::getpwnam(kUser);
    ASSERT_NE(pw, nullptr);
    uid_ = pw->pw_uid;
    // The rule of the README, and a PATH under sudo that finds the test's web-server stand-ins.
    const std::string rule = fmt::format(
        "{0} ALL=(root) NOPASSWD: /bin/sh\nDefaults:{0} secure_path=\"{1}\"\n", kUser, remotePath());
    WriteFile(std::string(kSudoers) + ".new", rule, 0440);
    RunOptions check;
    check.program = "/usr/sbin/visudo";
    check.args = {"-cf", std::string(kSudoers) + ".new"};
    RunResult checked = testing_support::Run(check);
    ASSERT_EQ(checked.status, 0) << checked.out << checked.err;
    ASSERT_EQ(::rename((std::string(kSudoers) + ".new").c_str(), kSudoers), 0);
    // sshd reads the authorized keys as the user.
    ::chmod(server_->dir().c_str(), 0711);
    ::chmod((server_->dir() + "/authorized_keys").c_str(), 0644);
    WriteFile(home_ / ".ssh/config", SshConfigBlock("web", server_->host(), server_->port(), kUser, key_->path));
  }
  void TearDown() override {
    ::unlink(kSudoers);
    if (added_) {
      RunOptions o;
      o.program = "/usr/sbin/userdel";
      o.args = {kUser};
      testing_support::Run(o);
    }
  }

  uid_t uid_ = 0;
  bool added_ = false;
};

TEST_F(NonRootUser, NeverOwnsALiveFile) {
  ASSERT_NO_FATAL_FAILURE(SetUpOldAndNew("300c"));
  // A certificate the deploy user owned before goes to root; the others keep their owners.
  ASSERT_EQ(::chown(files_.crt.c_str(), uid_, 0), 0);
  ScriptedTool("nginx", "nginx: configuration file test is successful\n", 0);
  ScriptedTool("systemctl", "", 0);
  RunResult r = Deploy({"--server", "nginx"});
  EXPECT_THAT(r.out, EndsWith(banner(kDomain, "web")));
  EXPECT_TRUE(HoldsNewSet());
  for (const std::string& path : {files_.ca, files_.crt, files_.key}) {
    EXPECT_EQ(ownershipOf(path).uid, 0u) << path;
  }
  EXPECT_EQ(ownershipOf(files_.key).mode, 0600u);
  EXPECT_EQ(ownershipOf(files_.crt + ".backup").uid, uid_);
  ExpectConsistentAndClean();
}

}  // namespace
