// `keyferry deploy` and the web-server operations against a real OpenSSH server on 127.0.0.1,
// with certificates from a throwaway CA, and real nginx and Apache servers started here
// (support/deploy_fixture.h).
#include <dirent.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/helper/deploy.h"
#include "internal/helper/ssh.h"
#include "platform/text.h"
#include "support/delay_relay.h"
#include "support/harness.h"
#include "support/pty.h"
#include "support/small_fs.h"
#include "support/deploy_fixture.h"
#include "support/sshd.h"

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::StartsWith;
using testing::UnorderedElementsAre;
using namespace testing_support;

// --- Deployment to real web servers.

TEST_F(DeployTest, NginxServesTheNewCertificateAfterEachDeployment) {
  ASSERT_NO_FATAL_FAILURE(NewDomain());
  TestCA ca;
  // Serial "1001" is the local certificate about to be deployed. The remote side starts with a
  // self-signed pair of serial "0abc", which the server reports upper-cased as "serial=0ABC".
  SignDomain(ca, "1001");
  PlaceRemote(SelfSigned("0abc"), ca.Pem());
  Nginx nginx(files_);
  nginx.Start();
  // Checking the served serial before any deployment shows that nginx really serves the remote
  // files, so the later "serial=1001" can only come from the reload.
  ASSERT_EQ(servedSerial(nginx.port()), "serial=0ABC");
  // The files the server held before the first deployment, kept to compare with the backups made
  // later.
  const KeyPair old{ReadFileOr(files_.key), ReadFileOr(files_.crt)};
  // With --tls-port the expected output ends in the line ServedLine builds for that port, after
  // the reload.
  const std::vector<std::string> flags = {"--server", "nginx", "--tls-port", std::to_string(nginx.port())};

  // First deployment: systemctl reloads.
  Tool("nginx", nginx.WrapperBody());
  // The script succeeds only for the arguments "reload nginx". It then execs the real reload, so
  // the new files are served; any other arguments exit 1.
  Tool("systemctl", "[ \"$1 $2\" = 'reload nginx' ] && exec nginx -s reload; exit 1");
  // Logins are counted from here, so the check after the run sees only this deployment's
  // connections.
  const size_t logins_before = logins();
  RunResult r = Deploy(flags);
  // The summary and question come before the prompt; everything the run prints after the answer
  // comes after it.
  Dialogue d = splitAtPrompt(r.out);
  EXPECT_EQ(d.before, summary("web", userAtServer(), kDomain, "nginx", files_));
  // The server holds the CA file already: it is neither uploaded nor backed up.
  EXPECT_EQ(d.after,
            "\nConnecting to web...\n"
            "Connected successfully!\n"
            "\nDeploying certificates...\n" +
                keptLine(files_.ca, domainDir() + "/ca.pem") +
                uploadLines(domainDir() + "/cert.pem", files_.crt, true) +
                uploadLines(domainDir() + "/key.pem", files_.key, true) +
                "Certificates deployed successfully!\n"
                "\nValidating configuration...\n"
                "Validating nginx configuration...\n"
                "Configuration is valid: " +
                std::string(platform::TrimSpace(nginx.TestOutput())) +
                "\n"
                "\nReloading web server...\n"
                "Reloading nginx service...\n"
                "Service reloaded successfully: \n" +
                ServedLine(nginx.port(), domainDir() + "/cert.pem") + banner(kDomain, "web"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  // The test runs first, then systemctl, whose script adds the third call "nginx -s reload".
  EXPECT_THAT(Calls(), ElementsAre("nginx -t", "systemctl reload nginx", "nginx -s reload"));
  ExpectRemoteHoldsDomainFiles();
  // The backups hold exactly what the server held before: the self-signed pair of serial 0abc.
  EXPECT_EQ(ReadFileOr(files_.crt + ".backup"), old.cert);
  EXPECT_EQ(ReadFileOr(files_.key + ".backup"), old.key);
  EXPECT_FALSE(PathExists(files_.ca + ".backup"));
  EXPECT_EQ(servedSerial(nginx.port()), "serial=1001");
  // One connection served the whole run.
  EXPECT_EQ(logins() - logins_before, 1u);

  // Second deployment of a renewed certificate for the same key: only the certificate changes,
  // and the backups of the key and CA file keep what the server held before the first one.
  // systemctl fails, so the reload falls back to service, and only what succeeded is shown.
  const std::string first_cert = ReadFileOr(domainDir() + "/cert.pem");
  // The renewal signs the same key again, so key.pem matches what the server holds and is expected
  // to be kept, not uploaded.
  SignDomain(ca, "1002");
  ::unlink(calls().c_str());
  // Fails for any arguments and writes to stderr. The expected success line stays empty, so
  // systemctl's message must not appear.
  Tool("systemctl", "echo 'systemctl: no service manager here' >&2; exit 1");
  // Accepts only "nginx reload", the argument order of service, and then does the real reload.
  Tool("service", "[ \"$1 $2\" = 'nginx reload' ] && exec nginx -s reload; exit 1");
  r = Deploy(flags);
  EXPECT_EQ(splitAtPrompt(r.out).after,
            "\nConnecting to web...\n"
            "Connected successfully!\n"
            "\nDeploying certificates...\n" +
                keptLine(files_.ca, domainDir() + "/ca.pem") +
                uploadLines(domainDir() + "/cert.pem", files_.crt, true) +
                keptLine(files_.key, domainDir() + "/key.pem") +
                "Certificates deployed successfully!\n"
                "\nValidating configuration...\n"
                "Validating nginx configuration...\n"
                "Configuration is valid: " +
                std::string(platform::TrimSpace(nginx.TestOutput())) +
                "\n"
                "\nReloading web server...\n"
                "Reloading nginx service...\n"
                "Service reloaded successfully: \n" +
                ServedLine(nginx.port(), domainDir() + "/cert.pem") + banner(kDomain, "web"));
  // systemctl is tried first and fails, service is tried next, and its script runs the real
  // reload.
  EXPECT_THAT(Calls(),
              ElementsAre("nginx -t", "systemctl reload nginx", "service nginx reload", "nginx -s reload"));
  ExpectRemoteHoldsDomainFiles();
  // A second backup of the same file shifts the earlier one along: ".backup" now holds serial 1001
  // and ".backup.1" holds the original 0abc certificate.
  EXPECT_EQ(ReadFileOr(files_.crt + ".backup"), first_cert);
  EXPECT_EQ(ReadFileOr(files_.crt + ".backup.1"), old.cert);
  // The key was kept, so its backup is untouched and no ".backup.1" appears for it.
  EXPECT_EQ(ReadFileOr(files_.key + ".backup"), old.key);
  EXPECT_FALSE(PathExists(files_.key + ".backup.1"));
  EXPECT_EQ(servedSerial(nginx.port()), "serial=1002");
  ExpectConsistentAndClean();
}

// nginx sends its certificate file and nothing else: the chain reaches clients only when that file
// holds it, with --fullchain or a cert.pem that holds it already.
TEST_F(DeployTest, NginxSendsTheChainOnlyWhenTheCertificateFileHoldsIt) {
  ASSERT_NO_FATAL_FAILURE(NewDomain());
  // A root CA, and an intermediate CA that the root signs.
  TestCA root;
  TestCA intermediate(root);
  // The leaf is signed by the intermediate from the domain's CSR, with serial 2001.
  const std::string leaf = intermediate.Sign(domainDir() + "/" + kDomain + ".csr", "2001");
  WriteFile(domainDir() + "/cert.pem", leaf);
  // The local CA file holds the intermediate first, then the root.
  WriteFile(domainDir() + "/ca.pem", intermediate.Pem() + root.Pem());
  // The server's CA file holds only the root, so it differs from the local ca.pem.
  PlaceRemote(SelfSigned("0abc"), root.Pem());
  Nginx nginx(files_);
  nginx.Start();
  Tool("nginx", nginx.WrapperBody());
  Tool("systemctl", "[ \"$1 $2\" = 'reload nginx' ] && exec nginx -s reload; exit 1");
  const std::vector<std::string> flags = {"--server", "nginx", "--tls-port", std::to_string(nginx.port())};
  const std::string cert = domainDir() + "/cert.pem", ca = domainDir() + "/ca.pem";
  const std::string warning = "Warning: nginx sends only the certificate file, and " + cert +
                              " holds no intermediate certificate: clients will get no chain. Deploy with "
                              "--fullchain to append those of " + ca + ".\n";

  // The leaf alone: a warning before the question, and clients get the leaf alone.
  RunResult r = Deploy(flags);
  // The warning is printed right after the summary and before the question, for the plain nginx
  // run without --fullchain.
  EXPECT_EQ(splitAtPrompt(r.out).before, summary("web", userAtServer(), kDomain, "nginx", files_) + warning);
  EXPECT_EQ(r.status, 0) << r.out;
  // The subject `new` gives, which the certificate the server held before lacks.
  const std::string leaf_subject = "CN = shop.example.com, emailAddress = admin@example.com";
  // The served chain is expected to hold just one certificate, the leaf, whose subject
  // distinguishes it from the certificate served before.
  EXPECT_THAT(awaitServedChain(nginx.port(), 1, leaf_subject), ElementsAre(HasSubstr(leaf_subject)));
  // Another server type sends its CA file itself.
  r = Deploy({"--server", "apache2", "--skip-validate", "--skip-reload"}, "n\n");
  EXPECT_THAT(r.out, Not(HasSubstr("Warning: nginx")));

  // --fullchain: the leaf, then the intermediate, never the root; ca.pem goes as it is.
  r = Deploy({"--server", "nginx", "--tls-port", std::to_string(nginx.port()), "--fullchain"});
  EXPECT_EQ(splitAtPrompt(r.out).before,
            summary("web", userAtServer(), kDomain, "nginx", files_) +
                "The certificate path gets the certificate followed by the 1 intermediate certificate of " + ca +
                ".\n");
  EXPECT_EQ(r.status, 0) << r.out;
  // The remote certificate is the leaf plus the intermediate, and the root is dropped.
  EXPECT_EQ(ReadFileOr(files_.crt), leaf + intermediate.Pem());
  // The remote CA file gets ca.pem unchanged, root included.
  EXPECT_EQ(ReadFileOr(files_.ca), intermediate.Pem() + root.Pem());
  // --fullchain builds the joined file for the upload only; the local cert.pem stays the leaf
  // alone.
  EXPECT_EQ(ReadFileOr(cert), leaf);
  EXPECT_THAT(awaitServedChain(nginx.port(), 2, leaf_subject),
              ElementsAre(HasSubstr(leaf_subject), "CN = keyferry test intermediate"));

  // The whole chain in cert.pem and the empty ca.pem that `new` leaves: the CA path gets what
  // follows the leaf.
  WriteFile(cert, leaf + intermediate.Pem());
  WriteFile(ca, "");
  // Without --fullchain, the empty CA file is replaced by what follows the first certificate in
  // cert.pem. Here that is one certificate, the intermediate, as reported before the question.
  r = Deploy(flags);
  EXPECT_EQ(splitAtPrompt(r.out).before, summary("web", userAtServer(), kDomain, "nginx", files_) + ca +
                                             " holds no certificate: the CA path gets the 1 certificate after "
                                             "the first in " + cert + ".\n");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFileOr(files_.crt), leaf + intermediate.Pem());
  // The remote CA file gets only the intermediate, split off from cert.pem, while the certificate
  // path gets cert.pem whole.
  EXPECT_EQ(ReadFileOr(files_.ca), intermediate.Pem());
  EXPECT_THAT(awaitServedChain(nginx.port(), 2, leaf_subject),
              ElementsAre(HasSubstr(leaf_subject), "CN = keyferry test intermediate"));
  ExpectConsistentAndClean();
}

TEST_F(DeployTest, ApacheValidatesWithApache2ctlAndServesTheNewCertificate) {
  ASSERT_NO_FATAL_FAILURE(NewDomain());
  TestCA ca;
  SignDomain(ca, "2001");
  PlaceRemote(SelfSigned("0def"), ca.Pem());
  Apache apache(files_);
  apache.Start();
  // The Apache server starts on the self-signed 0def pair, so the check after the run proves that
  // the reload picked up serial 2001.
  ASSERT_EQ(servedSerial(apache.port()), "serial=0DEF");

  // apache2ctl is the test program for the apache2 type, and it is recorded like the other tools.
  Tool("apache2ctl", apache.WrapperBody());
  // Reloading through systemctl runs "apache2ctl graceful", so Apache rereads its certificate
  // files.
  Tool("systemctl", "[ \"$1 $2\" = 'reload apache2' ] && exec apache2ctl graceful; exit 1");
  RunResult r = Deploy({"--server", "apache2", "--tls-port", std::to_string(apache.port())});
  EXPECT_EQ(splitAtPrompt(r.out).after,
            "\nConnecting to web...\n"
            "Connected successfully!\n"
            "\nDeploying certificates...\n" +
                keptLine(files_.ca, domainDir() + "/ca.pem") +
                uploadLines(domainDir() + "/cert.pem", files_.crt, true) +
                uploadLines(domainDir() + "/key.pem", files_.key, true) +
                "Certificates deployed successfully!\n"
                "\nValidating configuration...\n"
                "Validating apache2 configuration...\n"
                "Configuration is valid: Syntax OK\n"
                "\nReloading web server...\n"
                "Reloading apache2 service...\n"
                "Service reloaded successfully: \n" +
                ServedLine(apache.port(), domainDir() + "/cert.pem") + banner(kDomain, "web"));
  EXPECT_THAT(Calls(), ElementsAre("apache2ctl -t", "systemctl reload apache2", "apache2ctl graceful"));
  ExpectRemoteHoldsDomainFiles();
  EXPECT_EQ(servedSerial(apache.port()), "serial=2001");
}

TEST_F(DeployTest, DoomedFilesAreRefusedBeforeTheConfirmation) {
  ASSERT_NO_FATAL_FAILURE(NewDomain());
  // No SignDomain here: the local files start as whatever NewDomain left, which the first row
  // calls empty placeholders.
  PlaceRemote(SelfSigned("0abc"), ca_->Pem());
  Nginx nginx(files_);
  nginx.Start();
  Tool("nginx", nginx.WrapperBody());
  // Snapshot of the remote files. Every row must leave them exactly like this.
  const RemoteFiles before{ReadFileOr(files_.ca), ReadFileOr(files_.crt), ReadFileOr(files_.key)};
  const std::string dir = domainDir();
  const std::string fresh =
      "Failed to check certificate files: certificate file " + dir + "/cert.pem holds no PEM certificate\n";
  struct Row {
    std::string name;
    std::function<void()> prepare;
    std::vector<std::string> flags;
    std::string line;
  };
  // The rows run in order, and each prepare changes the local files the previous row left; nothing
  // resets them between rows.
  const Row rows[] = {
      {"fresh from new: empty placeholders", [] {}, {}, fresh},
      {"certificate of another key",
       [&] {
         WriteFile(dir + "/cert.pem", SelfSigned("0bad").cert);
         WriteFile(dir + "/ca.pem", ca_->Pem());
       },
       {},
       "Failed to check certificate files: private key in " + dir +
           "/key.pem does not match the certificate in " + dir + "/cert.pem\n"},
      {"certificate file that also holds the key",
       [&] {
         // Signing again restores a certificate that matches key.pem, so the only fault left in
         // this row is the key appended to cert.pem.
         SignDomain(*ca_, "1003");
         WriteFile(dir + "/cert.pem", ReadFileOr(dir + "/cert.pem") + ReadFileOr(dir + "/key.pem"));
       },
       {},
       "Failed to check certificate files: certificate file " + dir + "/cert.pem holds a private key\n"},
      {"CA file still empty",
       [&] {
         SignDomain(*ca_, "1003");
         WriteFile(dir + "/ca.pem", "");
       },
       {},
       "Failed to check certificate files: CA file " + dir + "/ca.pem holds no PEM certificate\n"},
      {"remote path ending in a slash",
       [&] { SignDomain(*ca_, "1003"); },
       {"--ca-path", remote_ / "certs/"},
       "Failed to check remote paths: remote path " + (remote_ / "certs/") + " ends in \"/\"\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.prepare();
    const size_t logins_before = logins();
    RunResult r = Deploy(row.flags);
    RemoteFiles shown = files_;
    // Only the last row has flags. Its flags[1] is the value of --ca-path, which the summary shows
    // as the CA path.
    if (!row.flags.empty()) shown.ca = row.flags[1];
    // No question is asked and no connection made.
    EXPECT_EQ(r.out, summary("web", userAtServer(), kDomain, "httpd", shown) + row.line);
    EXPECT_EQ(logins(), logins_before);
    EXPECT_EQ(ReadFileOr(files_.ca), before.ca);
    EXPECT_EQ(ReadFileOr(files_.crt), before.crt);
    EXPECT_EQ(ReadFileOr(files_.key), before.key);
    EXPECT_FALSE(PathExists(files_.crt + ".backup"));
  }
  // nginx still serves the self-signed certificate, and the empty call log shows that no remote
  // tool ran in any row.
  EXPECT_EQ(servedSerial(nginx.port()), "serial=0ABC");
  EXPECT_EQ(ReadFileOr(calls(), ""), "");
}

TEST_F(DeployTest, RemoteOutputIsShownWithItsControlCharactersMasked) {
  ASSERT_NO_FATAL_FAILURE(NewDomain());
  SignDomain(*ca_, "1004");
  PlaceRemote(SelfSigned("0abc"), ca_->Pem());
  const RemoteFiles before{ReadFileOr(files_.ca), ReadFileOr(files_.crt), ReadFileOr(files_.key)};
  // What a compromised server could send: a window title, a cleared screen, a hidden cursor,
  // a carriage return that overwrites the line and an 8-bit CSI.
  const std::string hostile =
      "nginx: \x1b]0;owned\x07\x1b[2J\x1b[?25l\rfine\xc2\x9b"
      "31m\x9b"
      "1m\n";
  const std::string masked = "nginx: \\x1b]0;owned\\a\\x1b[2J\\x1b[?25l\\rfine\\u009b31m\\x9b1m";
  const std::string head = "\nConnecting to web...\nConnected successfully!\n\nDeploying certificates...\n" +
                           keptLine(files_.ca, domainDir() + "/ca.pem") +
                           uploadLines(domainDir() + "/cert.pem", files_.crt, true) +
                           uploadLines(domainDir() + "/key.pem", files_.key, true) +
                           "Certificates deployed successfully!\n"
                           "\nValidating configuration...\n"
                           "Validating nginx configuration...\n";
  {
    SCOPED_TRACE("failed test: the output once, and again for the previous set");
    // The test program prints the hostile text and exits 1, so validation fails and the old files
    // are put back.
    ScriptedTool("nginx", hostile, 1);
    RunResult r = Deploy({"--server", "nginx"});
    // After a failed test the old files are restored and tested again. Here the second test fails
    // too, so the masked output appears twice.
    EXPECT_EQ(splitAtPrompt(r.out).after,
              head +
                  "Configuration validation failed: configuration validation failed: command failed: "
                  "Process exited with status 1\nOutput: " +
                  masked +
                  "\nThe previous files are back in place, but they fail the test too: command failed: Process "
                  "exited with status 1\nOutput: " +
                  masked + "\nPlease check the configuration manually.\n");
    // Two runs of the test: one for the new set and one for the restored set.
    EXPECT_THAT(Calls(), ElementsAre("nginx -t", "nginx -t"));
    EXPECT_EQ(ReadFileOr(files_.crt), before.crt);
    EXPECT_EQ(ReadFileOr(files_.key), before.key);
    ExpectConsistentAndClean();
  }
  {
    SCOPED_TRACE("passed test and reload: the trimmed output");
    ::unlink(calls().c_str());
    // Exit status 0 and output beginning "syntax is ok" make the test pass. Its whole output is
    // still shown masked.
    ScriptedTool("nginx", "syntax is ok " + hostile, 0);
    // systemctl succeeds but prints the hostile text, which shows up masked after "Service
    // reloaded successfully: ".
    ScriptedTool("systemctl", hostile, 0);
    RunResult r = Deploy({"--server", "nginx"});
    EXPECT_EQ(splitAtPrompt(r.out).after, head + "Configuration is valid: syntax is ok " + masked +
                                              "\n\nReloading web server...\nReloading nginx service...\n"
                                              "Service reloaded successfully: " +
                                              masked + "\n" + banner(kDomain, "web"));
    ExpectRemoteHoldsDomainFiles();
    ExpectConsistentAndClean();
  }
}

// --- The run without a web server: first-time uploads, skip flags and server types.

TEST_F(DeployTest, ServerTypeIsCheckedOnlyAfterTheUpload) {
  ASSERT_NO_FATAL_FAILURE(NewDomain());
  SignDomain(*ca_, "1005");
  // The default server type is httpd, so its test program and systemctl are given scripts that
  // succeed.
  ScriptedTool("httpd", "Syntax OK\n", 0);
  ScriptedTool("systemctl", "", 0);
  struct Row {
    std::vector<std::string> flags;
    std::string tail;
    std::vector<std::string> calls;
  };
  // "iis" is rejected only where it is first used, at validation or at reload, after the upload.
  // With both steps skipped, the unknown type is never looked at.
  const Row rows[] = {
      {{"--server", "iis"},
       "\nValidating configuration...\n"
       "Configuration validation failed: unsupported server type: iis\n"
       "Please check the configuration manually.\n",
       {}},
      {{"--server", "iis", "--skip-validate"},
       "\nReloading web server...\n"
       "Failed to reload service: unsupported server type: iis\n"
       "Please reload the service manually.\n",
       {}},
      {{"--server", "iis", "--skip-validate", "--skip-reload"}, banner(kDomain, "web", false), {}},
      {{"--skip-reload"},
       "\nValidating configuration...\n"
       "Validating httpd configuration...\n"
       "Configuration is valid: Syntax OK\n" +
           banner(kDomain, "web", false),
       {"httpd -t"}},
      {{"--skip-validate"},
       "\nReloading web server...\n"
       "Reloading httpd service...\n"
       "Service reloaded successfully: \n" +
           banner(kDomain, "web"),
       {"systemctl reload httpd"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::PrintToString(row.flags));
    // A first deployment each time: nothing to back up, directories still to be made.
    TempDir remote;
    files_ = remoteFilesUnder(remote.path());
    ::unlink(calls().c_str());
    RunResult r = Deploy(row.flags);
    EXPECT_EQ(splitAtPrompt(r.out).after,
              "\nConnecting to web...\n"
              "Connected successfully!\n"
              "\nDeploying certificates...\n" +
                  newSetUploads(false) + "Certificates deployed successfully!\n" + row.tail);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Calls(), row.calls);
    ExpectRemoteHoldsDomainFiles();
    EXPECT_FALSE(PathExists(files_.crt + ".backup"));
    // Only the placed files: no staging copy beside them, nothing left in /tmp.
    EXPECT_THAT(DirNames(remote.path() + "/certs"),
                UnorderedElementsAre("ca-chain.pem", "shop.example.com.crt"));
    EXPECT_THAT(DirNames(remote.path() + "/private"), ElementsAre("shop.example.com.key"));
    ExpectConsistentAndClean();
  }
}

TEST_F(DeployTest, LocalFileSets) {
  const std::string legacy = "legacy.example.com";
  const std::string dir = domainDir(legacy);
  // PutDomainFiles writes the new-format set. Removing key.pem makes that set incomplete, so the
  // legacy names are looked for instead.
  PutDomainFiles(dir);
  ::unlink((dir + "/key.pem").c_str());
  const std::string warning =
      "Warning: Using legacy file format (domain.ca/domain.crt/domain.key).\n"
      "  Please migrate to the new format: ca.pem, cert.pem, key.pem\n";
  // Every run names the remote paths explicitly, answers yes and skips validation and reload, so
  // only the choice of local files and the upload are tested.
  auto deploy = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"deploy",    "--host",          "web",          "--domain", legacy,
                                     "--ca-path", files_.ca,         "--crt-path",   files_.crt, "--key-path",
                                     files_.key,  "--skip-validate", "--skip-reload"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunKeyferry(home_.path(), args, "y\n").out;
  };
  const std::string head = "\nConnecting to web...\nConnected successfully!\n\nDeploying certificates...\n";
  const RemoteFiles shown = files_;
  const std::string summary_text = summary("web", userAtServer(), legacy, "httpd", shown);

  {
    // Found before anything is asked; the legacy warning comes only with the deployment.
    SCOPED_TRACE("key.pem missing, legacy files missing too");
    // The output is the summary followed by the failure line, with no question and no legacy
    // warning. The missing legacy file is therefore found before anything is asked.
    EXPECT_EQ(deploy({}), summary_text + "Failed to check certificate files: local file " + dir + "/" +
                              legacy + ".crt does not exist\n");
  }
  {
    SCOPED_TRACE("key.pem missing, legacy set complete");
    // A complete legacy set made from a different self-signed pair, so its files differ from the
    // new-format ones.
    PutDomainFiles(dir, {legacy + ".ca", legacy + ".crt", legacy + ".key"}, SelfSigned("0aaa"));
    // The legacy warning is printed after the deployment header. The upload lines use the
    // first-time form, because no remote file exists yet.
    EXPECT_EQ(splitAtPrompt(deploy({})).after,
              head + warning + uploadLines(dir + "/" + legacy + ".ca", files_.ca, false) +
                  uploadLines(dir + "/" + legacy + ".crt", files_.crt, false) +
                  uploadLines(dir + "/" + legacy + ".key", files_.key, false) +
                  "Certificates deployed successfully!\n" + banner(legacy, "web", false));
    EXPECT_EQ(ReadFileOr(files_.ca), ReadFileOr(dir + "/" + legacy + ".ca"));
    EXPECT_EQ(ReadFileOr(files_.crt), ReadFileOr(dir + "/" + legacy + ".crt"));
    EXPECT_EQ(ReadFileOr(files_.key), ReadFileOr(dir + "/" + legacy + ".key"));
    // The remote key gets mode 0600 even though it came from a legacy-named file.
    EXPECT_EQ(FileMode(files_.key), 0600u);
  }
  {
    SCOPED_TRACE("complete new set: legacy files ignored");
    const std::string legacy_key = ReadFileOr(files_.key);
    // Writes the new-format set again, including key.pem, so it is complete and wins over the
    // legacy files still in the directory.
    PutDomainFiles(dir);
    // The legacy CA file held the same CA certificate: it stays as it is.
    EXPECT_EQ(splitAtPrompt(deploy({})).after, head + keptLine(files_.ca, dir + "/ca.pem") +
                                                   uploadLines(dir + "/cert.pem", files_.crt, true) +
                                                   uploadLines(dir + "/key.pem", files_.key, true) +
                                                   "Certificates deployed successfully!\n" +
                                                   banner(legacy, "web", false));
    EXPECT_EQ(ReadFileOr(files_.key), issued_->key);
    // The replaced legacy key is kept as the backup, with the same 0600 mode as the key.
    EXPECT_EQ(ReadFileOr(files_.key + ".backup"), legacy_key);
    EXPECT_EQ(FileMode(files_.key + ".backup"), 0600u);
  }
  {
    // A status failure that is not "does not exist" keeps the new set and is reported.
    SCOPED_TRACE("certificate directory is a file");
    // A plain file used as --cert-dir makes the check of "<dir>/cert.pem" fail with "not a
    // directory" rather than "does not exist". That error is reported, and there is no fall-back
    // to legacy names.
    const std::string not_dir = home_ / "not-a-directory";
    WriteFile(not_dir, "");
    EXPECT_EQ(deploy({"--cert-dir", not_dir}),
              summary_text + "Failed to check certificate files: error checking file " + not_dir +
                  "/cert.pem: open " + not_dir + "/cert.pem: not a directory\n");
  }
}

// --- The remote side after bad luck and bad input.

TEST_F(DeployTest, AFullKeyDirectoryLeavesTheWholeOldSet) {
  ASSERT_NO_FATAL_FAILURE(NewDomain());
  SignDomain(*ca_, "1006");
  const KeyPair old = SelfSigned("0abc");
  PlaceRemote(old, ca_->Pem());
  // A small tmpfs under the remote tree. FillLeaving later uses it up, leaving a given number of
  // pages free.
  SmallFileSystem full(remote_ / "full");
  if (!full.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << full.error();
  // Only the key goes onto the small file system; the CA file and certificate stay where they
  // were.
  files_.key = remote_ / "full/site.key";
  const std::string older = SelfSigned("0abe").key;
  // Both failures come after all three upload lines are printed, so the message follows the key's
  // upload line.
  const std::string head = "\nConnecting to web...\nConnected successfully!\n\nDeploying certificates...\n" +
                           keptLine(files_.ca, domainDir() + "/ca.pem") +
                           uploadLines(domainDir() + "/cert.pem", files_.crt, true) +
                           uploadLines(domainDir() + "/key.pem", files_.key, true) +
                           "Failed to deploy certificates: ";
  struct Row {
    std::string name;
    size_t free_pages;
    std::string failure_start;
  };
  // With no free page, moving the new key into place fails ("mv:"). With one page, the new key
  // fits but the copy that backs up the old key does not ("cp:").
  const Row rows[] = {
      {"no room for the new key", 0,
       "failed to upload " + domainDir() +
           "/key.pem: failed to move file to final location: command failed: Process exited with status 1, "
           "output: mv: "},
      {"room for the new key, not for its backup", 1,
       "failed to back up existing " + files_.key +
           ": failed to backup file: command failed: Process exited with status 1, output: cp: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ::unlink((remote_ / "full/filler").c_str());
    WriteFile(files_.crt, old.cert);
    WriteFile(files_.key, old.key, 0600);
    // An existing key backup, to show that a failed run does not rotate or overwrite it.
    WriteFile(files_.key + ".backup", older, 0600);
    full.FillLeaving(row.free_pages);

    RunResult r = Deploy({"--skip-validate", "--skip-reload"});
    const std::string after = splitAtPrompt(r.out).after;
    EXPECT_THAT(after, StartsWith(head + row.failure_start));
    EXPECT_THAT(after, HasSubstr("No space left on device"));
    EXPECT_THAT(after, testing::EndsWith("No file on the server was replaced.\n"));
    // The whole old set, the key's backup as it was, and nothing staged or uploaded left.
    EXPECT_EQ(ReadFileOr(files_.crt), old.cert);
    EXPECT_EQ(ReadFileOr(files_.key), old.key);
    EXPECT_EQ(ReadFileOr(files_.key + ".backup"), older);
    // The directory holds only the filler, the old key and its old backup, with no staged copy of
    // the new key.
    EXPECT_THAT(DirNames(remote_ / "full"), ElementsAre("filler", "site.key", "site.key.backup"));
    ExpectConsistentAndClean();
  }
}

TEST_F(DeployTest, RemotePathsAreOnlyEverPaths) {
  ASSERT_NO_FATAL_FAILURE(NewDomain());
  SignDomain(*ca_, "1007");
  PlaceRemote(SelfSigned("0abc"), ca_->Pem());
  const RemoteFiles before{ReadFileOr(files_.ca), ReadFileOr(files_.crt), ReadFileOr(files_.key)};
  const std::string head = "\nConnecting to web...\nConnected successfully!\n\nDeploying certificates...\n";
  // A symlink to a directory, so that a path that only leads to a directory is also refused.
  ASSERT_EQ(::symlink((remote_ / "certs").c_str(), (remote_ / "link").c_str()), 0);
  ::chmod((remote_ / "certs").c_str(), 0750);
  const std::vector<std::string> listing = DirNames(remote_ / "certs");
  // The key path names a real directory, a symlink to one, and the remote root. Each must be
  // refused as a directory.
  for (const std::string& dir : {remote_ / "certs", remote_ / "link", remote_.path()}) {
    SCOPED_TRACE(dir);
    RunResult r = Deploy({"--key-path", dir, "--skip-validate", "--skip-reload"});
    EXPECT_EQ(splitAtPrompt(r.out).after,
              head + "Failed to deploy certificates: remote path " + dir +
                  " is a directory\nNo file on the server was replaced.\n");
    // Checked before the first file is backed up or replaced; no directory is changed.
    EXPECT_EQ(ReadFileOr(files_.ca), before.ca);
    EXPECT_FALSE(PathExists(files_.ca + ".backup"));
    EXPECT_EQ(ReadFileOr(files_.crt), before.crt);
    EXPECT_EQ(FileMode(remote_ / "certs"), 0750u);
    EXPECT_EQ(DirNames(remote_ / "certs"), listing);
  }
  // The remote root still has mode 0700 after being named as a key path.
  EXPECT_EQ(FileMode(remote_.path()), 0700u);

  // A path that begins with "-" is a file name to every tool: relative, so it lands in the
  // directory remote commands start in.
  const std::string name = "-keyferry-test-" + std::to_string(::getpid()) + ".key";
  // A relative path lands in the directory remote commands start in, expected here to be the
  // current user's home directory.
  const std::string placed = std::string(::getpwuid(::getuid())->pw_dir) + "/" + name;
  ::unlink(sudoLog().c_str());
  RunResult r = Deploy({"--key-path", name, "--skip-validate", "--skip-reload"});
  EXPECT_THAT(splitAtPrompt(r.out).after, testing::EndsWith(banner(kDomain, "web", false)));
  EXPECT_EQ(ReadFileOr(placed), ReadFileOr(domainDir() + "/key.pem"));
  // Placed under its odd name, the key still gets mode 0600.
  EXPECT_EQ(FileMode(placed), 0600u);
  ::unlink(placed.c_str());
}

// Every file below the directory with its mode, and its content.
std::map<std::string, std::pair<mode_t, std::string>> treeOf(const std::string& dir) {
  // Keys are paths relative to the top directory, and each directory gets an entry ending in "/"
  // with empty content. For example, certs/a.crt yields the keys "certs/" and "certs/a.crt".
  std::map<std::string, std::pair<mode_t, std::string>> tree;
  for (const std::string& name : DirNames(dir)) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    ::lstat(path.c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      // The mask keeps the permission bits plus setuid, setgid and sticky, and drops the file-type
      // bits.
      tree[name + "/"] = {st.st_mode & 07777, ""};
      for (auto& [sub, entry] : treeOf(path)) tree[name + "/" + sub] = entry;
    } else {
      tree[name] = {st.st_mode & 07777, ReadFileOr(path)};
    }
  }
  return tree;
}

TEST_F(DeployTest, ASlowLinkEndsWithTheSameRemoteStateAndOutput) {
  std::string error;
  // A relay that forwards to the SSH server's port. The deployment through it must print and leave
  // the same as the direct one.
  auto relay = DelayRelay::Start(DELAY_RELAY_BINARY, server_->port(), 25, &error);
  ASSERT_NE(relay, nullptr) << error;
  ASSERT_NO_FATAL_FAILURE(NewDomain());
  SignDomain(*ca_, "100a");
  ScriptedTool("nginx", "nginx: configuration file test is successful\n", 0);
  ScriptedTool("systemctl", "", 0);
  const KeyPair old = SelfSigned("0abc");
  struct Outcome {
    std::string out, err;
    std::map<std::string, std::pair<mode_t, std::string>> tree;
  };
  // The same deployment directly and through the relay: the CA file and certificate replace
  // existing ones, the key is placed for the first time in a directory still to be made.
  auto deploy = [&](int port) {
    // certs is recreated but private is not, so the key's directory has to be made by the
    // deployment.
    std::filesystem::remove_all(remote_.path() + "/certs");
    std::filesystem::remove_all(remote_.path() + "/private");
    MakeDirs(remote_ / "certs");
    WriteFile(files_.ca, ca_->Pem());
    WriteFile(files_.crt, old.cert);
    WriteFile(home_ / ".ssh/config", SshConfigBlock("web", server_->host(), port, CurrentUser(), key_->path));
    // A non-default port puts the known-hosts entry in the "[host]:port" form, which must match
    // the port being dialled.
    WriteFile(home_ / ".ssh/known_hosts",
              "[" + server_->host() + "]:" + std::to_string(port) + " " + server_->hostKey() + "\n");
    RunResult r = Deploy({"--server", "nginx"});
    return Outcome{splitAtPrompt(r.out).after, r.err, treeOf(remote_.path())};
  };
  const Outcome direct = deploy(server_->port());
  const Outcome slow = deploy(relay->port());
  EXPECT_THAT(direct.out, testing::EndsWith(banner(kDomain, "web")));
  // The key had no earlier file to back up, and this warning is part of the expected output of
  // both runs.
  EXPECT_THAT(direct.out, HasSubstr("Warning: Could not backup " + files_.key));
  EXPECT_EQ(slow.out, direct.out);
  EXPECT_EQ(slow.err, direct.err);
  // The trees are compared by name, mode and content, so a slow link must leave the same
  // permissions as well.
  EXPECT_EQ(slow.tree, direct.tree);
  EXPECT_EQ(direct.tree.at("certs/shop.example.com.crt.backup").second, old.cert);
  EXPECT_EQ(direct.tree.at("private/shop.example.com.key"),
            std::make_pair(mode_t{0600}, ReadFileOr(domainDir() + "/key.pem")));
  EXPECT_THAT(LeftUploads(), IsEmpty());
}

// --- Everything before the connection.

TEST_F(DeployTest, SummaryWithDefaultPathsAndTheConfirmation) {
  // Nothing here may reach the network: the entry names no key, so a confirmed run stops
  // before it dials.
  PutDomainFiles(domainDir());
  // Neither entry names an identity file. A confirmed run therefore fails at reading the private
  // key before it dials.
  AppendSshConfig(home_.path(),
                  "Host web1\n    HostName 203.0.113.10\n    User deploy\n"
                  "Host nouser\n    HostName 203.0.113.11\n    Port 2222\n");
  // With no --server the type is httpd, and these are its default remote paths for the domain.
  const RemoteFiles defaults{"/etc/httpd/conf/ssl.ca/shop.example.com.ca",
                             "/etc/httpd/conf/ssl.crt/shop.example.com.crt",
                             "/etc/httpd/conf/ssl.key/shop.example.com.key"};
  struct Row {
    std::string host, answer, user_host_port, tail;
  };
  const std::string cancelled = "Deployment cancelled.\n";
  // Only a single "Y" goes on: "n", an empty line, "yes" and end of input all cancel. The "nouser"
  // entry shows an empty user and its own port, 2222.
  const Row rows[] = {
      {"web1", "n\n", "deploy@203.0.113.10:22", cancelled},
      {"web1", "\n", "deploy@203.0.113.10:22", cancelled},
      {"web1", "yes\n", "deploy@203.0.113.10:22", cancelled},
      {"web1", "", "deploy@203.0.113.10:22", cancelled},
      {"nouser", "n\n", "@203.0.113.11:2222", cancelled},
      {"web1", "Y\n", "deploy@203.0.113.10:22",
       "\nConnecting to web1...\nFailed to connect: unable to read private key: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.host + " answered " + testing::PrintToString(row.answer));
    RunResult r = RunKeyferry(home_.path(), {"deploy", "--host", row.host, "--domain", kDomain}, row.answer);
    Dialogue d = splitAtPrompt(r.out);
    EXPECT_EQ(d.before, summary(row.host, row.user_host_port, kDomain, "httpd", defaults));
    if (row.tail == cancelled) {
      EXPECT_EQ(d.after, cancelled);
    } else {
      EXPECT_THAT(d.after, StartsWith(row.tail));
      // Exactly three newlines: the blank line, the "Connecting" line, and a failure message that
      // fits on one line.
      EXPECT_EQ(count(d.after, "\n"), 3u) << d.after;
    }
    EXPECT_EQ(r.err, "");
  }
  {
    // Short flags, a wildcard domain and an upper-case type. The given paths are shown as typed,
    // with "//" and backslashes left alone.
    SCOPED_TRACE("custom paths as typed, other server type");
    RunResult r =
        RunKeyferry(home_.path(),
                    {"deploy", "-H", "web1", "-d", "*.example.com", "-s", "NGINX", "--ca-path",
                     "relative//ca.pem", "--crt-path", "C:\\certs\\site.crt", "--cert-dir", domainDir()},
                    "n\n");
    // The key path, not given, gets the nginx default even though the type is written "NGINX".
    EXPECT_EQ(splitAtPrompt(r.out).before, summary("web1", "deploy@203.0.113.10:22", "*.example.com", "NGINX",
                                                   {"relative//ca.pem", "C:\\certs\\site.crt",
                                                    "/etc/nginx/ssl/*.example.com.key"}));
  }
}

TEST_F(DeployTest, EndsEarlyWithoutHostsOrDomains) {
  const std::string empty_config = home_ / "empty_config";
  WriteFile(empty_config, "# no hosts\n");
  const std::string missing = home_ / "missing_config";
  struct Row {
    std::string name;
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  // Every row ends with status 1 and output on stdout only, and no row reaches the question.
  const Row rows[] = {
      {"missing SSH config",
       {"--ssh-config", missing},
       "Failed to parse SSH config: open " + missing + ": no such file or directory\n",
       1},
      {"no hosts to select", {"--ssh-config", empty_config}, "No hosts found in SSH config file\n", 1},
      {"unknown alias, no hosts",
       {"--ssh-config", empty_config, "-H", "web", "-d", kDomain},
       "Host 'web' not found in SSH config\nAvailable hosts:\n",
       1},
      {"no domain directories",
       {"--host", "web"},
       "No certificate directories found in ~/.config/openssl/\n"
       "Please generate certificates first using 'keyferry new'\n",
       1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = {"deploy"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    RunResult r = RunKeyferry(home_.path(), args, "y\n");
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, row.status);
  }
}

TEST_F(DeployTest, UnknownHostListsEveryAlias) {
  // Three more aliases on top of "web", which the fixture's config already holds. The listing must
  // show all four, in any order.
  AppendSshConfig(home_.path(), "Host zeta\n    HostName 127.0.0.1\nHost alpha\nHost mid\n");
  RunResult r = RunKeyferry(home_.path(), {"deploy", "--host", "nope", "--domain", kDomain}, "y\n");
  std::vector<std::string> out = SplitLines(r.out);
  ASSERT_GE(out.size(), 2u) << r.out;
  EXPECT_EQ(out[0], "Host 'nope' not found in SSH config");
  EXPECT_EQ(out[1], "Available hosts:");
  EXPECT_THAT(std::vector<std::string>(out.begin() + 2, out.end()),
              UnorderedElementsAre("  - web", "  - zeta", "  - alpha", "  - mid"));
  // The output ends in a newline after the last alias.
  EXPECT_EQ(r.out.back(), '\n');
}

// --- The selection lists at a terminal.

TEST_F(DeployTest, HostAndDomainAreChosenWithTheArrowKeys) {
  // Seven aliases, out of order: the list shows them sorted, five to a page.
  for (const char* alias : {"g-host", "c-host", "a-host", "f-host", "b-host", "e-host", "d-host"}) {
    AppendSshConfig(home_.path(),
                    SshConfigBlock(alias, server_->host(), server_->port(), CurrentUser(), key_->path));
  }
  // a.example.com gets a different self-signed set. The check of the remote files after the run
  // then proves that b.example.com was the domain deployed.
  PutDomainFiles(domainDir("a.example.com"), {"ca.pem", "cert.pem", "key.pem"}, SelfSigned("0aaa"));
  PutDomainFiles(domainDir("b.example.com"));
  PtyOptions o;
  o.args = {"deploy",     "--ca-path", files_.ca,         "--crt-path",   files_.crt,
            "--key-path", files_.key,  "--skip-validate", "--skip-reload"};
  o.env = {{"HOME", home_.path()}};
  PtyProcess p(o);
  ASSERT_TRUE(p.WaitFor("Select SSH host"));
  // The fifth row of the first page marks that more follow.
  ASSERT_TRUE(p.WaitFor("↓   e-host"));
  // Down six times: past the page end to the seventh alias (g-host), then up to f-host.
  p.Send("\x1b[B\x1b[B\x1b[B\x1b[B\x1b[B\x1b[B\x1b[A\r");
  ASSERT_TRUE(p.WaitFor("Select domain"));
  // Domains are listed sorted, so one down from a.example.com picks b.example.com.
  p.Send("\x1b[B\r");
  // At a terminal, lines end in "\r\n", so the expected text uses that ending.
  ASSERT_TRUE(p.WaitFor("Host: f-host (" + userAtServer() + ")\r\nDomain: b.example.com\r\n"));
  ASSERT_TRUE(p.WaitFor("Continue with deployment"));
  p.Send("y\r");
  ASSERT_TRUE(
      p.WaitFor("--- SSL certificate deployment completed successfully!\r\n"
                "  Domain: b.example.com\r\n"
                "  Server: f-host\r\n"));
  PtyExit e = p.Finish();
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(ReadFileOr(files_.key), issued_->key);
  EXPECT_EQ(ReadFileOr(files_.crt), issued_->cert);
}

TEST_F(DeployTest, InterruptedSelectionsEndTheRun) {
  MakeDirs(domainDir());
  // Empty files are enough: the domain directory only has to exist for the domain list to appear.
  for (const char* f : {"ca.pem", "cert.pem", "key.pem"}) WriteFile(domainDir() + "/" + f, "");
  struct Row {
    std::vector<std::string> args;
    std::string label, keys, line;
    int status;  // Ctrl-C at a widget: 130; Ctrl-D: a cancelled run
  };
  // "\x03" is Ctrl-C and "\x04" is Ctrl-D. Status 130 is 128 plus SIGINT's number, 2.
  const Row rows[] = {
      {{"deploy"}, "Select SSH host", "\x03", "Host selection cancelled: ^C", 130},
      {{"deploy", "--host", "web"}, "Select domain", "\x04", "Domain selection cancelled: ^D", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    PtyOptions o;
    o.args = row.args;
    o.env = {{"HOME", home_.path()}};
    PtyProcess p(o);
    ASSERT_TRUE(p.WaitFor(row.label));
    p.Send(row.keys);
    ASSERT_TRUE(p.WaitFor(row.line + "\r\n"));
    PtyExit e = p.Finish();
    EXPECT_EQ(e.status, row.status);
    // The run ends before the deployment header is printed.
    EXPECT_THAT(p.Output(), testing::Not(HasSubstr("=== SSL Certificate Deployment ===")));
  }
}

// --- The web-server operations on their own, over one connection.

// The remote side driven from this process: one deployment of the suite's files, then the
// test and reload of a server type.
class WebServerCommands : public DeployTest {
 protected:
  // Besides the fixture's setup, this opens one SSH client to the test server, used by every
  // DeployWith call, and writes the domain's local files.
  void SetUp() override {
    DeployTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // Kept for the whole test, because the client reads the known-hosts file under HOME.
    home_env_.emplace("HOME", home_.path());  // the known-hosts file of this test
    auto client = internal::NewSSHClient(internal::SSHConfig{.host = "web",
                                                             .hostname = server_->host(),
                                                             .user = CurrentUser(),
                                                             .port = std::to_string(server_->port()),
                                                             .identity_file = key_->path});
    // NewSSHClient returns either a client or an error; on an error its message is printed and the
    // test stops here.
    ASSERT_TRUE(client.has_value()) << client.error().message();
    client_.emplace(std::move(*client));
    PutDomainFiles(domainDir());
  }

  // The client is destroyed before the HOME override is dropped.
  void TearDown() override {
    client_.reset();
    home_env_.reset();
  }

  struct Run {
    std::string out;  // what was printed
    // Left default-constructed when staging fails, because Switch is then never called.
    internal::SwitchOutcome outcome;
    std::string reload_error;  // "" on success
  };
  // Stages and switches the domain's files with the test of `server`, then reloads it.
  Run DeployWith(const internal::WebServer& server, bool reload = true) {
    const std::string dir = domainDir();
    // The remote paths come first, then the local files, in CA, certificate, key order.
    internal::Deployment d(*client_, {files_.ca, files_.crt, files_.key},
                           {dir + "/ca.pem", dir + "/cert.pem", dir + "/key.pem"});
    Run run;
    testing::internal::CaptureStdout();
    platform::Status staged = d.Stage();
    if (staged) run.outcome = d.Switch(server.test, 10);
    if (staged && reload) {
      platform::Status s = d.Reload(server.service, 10);
      run.reload_error = s ? "" : s.error().message();
    }
    // Flushing before GetCapturedStdout makes text still in stdout's buffer part of the captured
    // output.
    std::fflush(stdout);
    run.out = testing::internal::GetCapturedStdout();
    // Checked after capture ends, so that a failure message does not land in the captured text.
    EXPECT_TRUE(staged.has_value()) << staged.error().message();
    return run;
  }

  std::optional<internal::SSHClient> client_;
  std::optional<ScopedEnv> home_env_;
};

TEST_F(WebServerCommands, EachServerTypeRunsItsOwnTestAndReload) {
  // The leading spaces are kept in the recorded test output, while the final newline is dropped.
  for (const char* name : {"nginx", "httpd", "apache2ctl"}) ScriptedTool(name, "  all fine\n", 0);
  ScriptedTool("systemctl", "", 0);
  struct Row {
    std::string name;
    std::string test;     // the test program run
    std::string service;  // the service reloaded
  };
  const Row rows[] = {
      {"nginx", "nginx -t", "nginx"},
      {"httpd", "httpd -t", "httpd"},
      {"apache2", "apache2ctl -t", "apache2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ::unlink(calls().c_str());
    ::unlink(files_.crt.c_str());  // something to switch each time
    // The name "apache2" maps to the test program apache2ctl and the service apache2, as the rows
    // show.
    const internal::WebServer* server = internal::FindWebServer(row.name);
    ASSERT_NE(server, nullptr);
    Run run = DeployWith(*server);
    EXPECT_EQ(run.outcome.result, internal::SwitchOutcome::Result::kSwitched);
    ASSERT_TRUE(run.outcome.test.has_value());
    EXPECT_EQ(run.outcome.test->output, "  all fine");
    EXPECT_EQ(run.reload_error, "");
    EXPECT_THAT(run.out, HasSubstr("Service reloaded successfully: \n"));
    EXPECT_THAT(Calls(), ElementsAre(row.test, "systemctl reload " + row.service));
  }
}

TEST_F(WebServerCommands, ATestThatSaysTheSyntaxIsFinePassesWhateverItsStatus) {
  struct Row {
    std::string output;
    int status;
    bool valid;
  };
  // Success text passes whatever the exit status, and matching ignores case: "TEST IS SUCCESSFUL"
  // with status 2 passes. Without it, status 1 fails.
  const Row rows[] = {
      {"Syntax OK\n", 1, true},
      {"warning: something\nnginx: configuration file /x TEST IS SUCCESSFUL\n", 2, true},
      {"AH00526: Syntax error on line 3\n", 1, false},
      {"", 1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.output);
    ScriptedTool("httpd", row.output, row.status);
    ::unlink(files_.crt.c_str());
    // No reload, so Calls() would hold only the test. Here the rows check the switch outcome and
    // the certificate file instead.
    Run run = DeployWith(*internal::FindWebServer("httpd"), false);
    ASSERT_TRUE(run.outcome.test.has_value());
    // The exit status is recorded as it came, even when the output decides the result.
    EXPECT_EQ(run.outcome.test->status, row.status);
    EXPECT_EQ(run.outcome.result, row.valid ? internal::SwitchOutcome::Result::kSwitched
                                            : internal::SwitchOutcome::Result::kRestored);
    // Rolled back, the certificate that did not exist before is gone again.
    EXPECT_EQ(PathExists(files_.crt), row.valid);
  }
}

TEST_F(WebServerCommands, ReloadFallsBackToServiceAndShowsOnlyWhatTheSuccessfulOneSaid) {
  struct Row {
    int systemctl_status;
    int service_status;
    std::vector<std::string> calls;
    std::string out;    // the success line
    std::string error;  // or the failure
  };
  // The first row stops at systemctl. The others try service after a failed systemctl, and the
  // last row fails both.
  const Row rows[] = {
      {0, 0, {"systemctl reload apache2"}, "Service reloaded successfully: systemctl says 0\n", ""},
      {1, 0, {"systemctl reload apache2", "service apache2 reload"}, "Service reloaded successfully: service says 0\n", ""},
      {1, 3, {"systemctl reload apache2", "service apache2 reload"}, "",
       "failed to reload service: command failed: Process exited with status 3\nOutput: systemctl says 1\n"
       "\tservice says 3 "},
  };
  ScriptedTool("apache2ctl", "Syntax OK\n", 0);
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << "systemctl " << row.systemctl_status << ", service "
                                    << row.service_status);
    // The output carries the exit status, so the success line shows which command succeeded.
    ScriptedTool("systemctl", "systemctl says " + std::to_string(row.systemctl_status) + "\n",
                 row.systemctl_status);
    // A leading tab and a trailing space around the output. The success line is expected to be
    // trimmed to "service says 0".
    ScriptedTool("service", "\tservice says " + std::to_string(row.service_status) + " \n",
                 row.service_status);
    ::unlink(files_.crt.c_str());
    ::unlink(calls().c_str());
    Run run = DeployWith(*internal::FindWebServer("apache2"));
    // The test program runs first, followed by the reload commands of the row.
    EXPECT_THAT(Calls(), testing::ElementsAreArray([&] {
                  std::vector<std::string> want = {"apache2ctl -t"};
                  want.insert(want.end(), row.calls.begin(), row.calls.end());
                  return want;
                }()));
    EXPECT_EQ(run.reload_error, row.error);
    // Only a successful reload prints a success line to check; a failed one is checked through
    // reload_error.
    if (row.error.empty()) {
      EXPECT_THAT(run.out, testing::EndsWith(row.out));
    }
  }
}

}  // namespace
