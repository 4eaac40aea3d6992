/*
 * Test helpers built on anonymous in-memory files and on process ids. StdoutCapture points
 * descriptor 1 at an in-memory file until Finish restores it and reads the file back; the
 * destructor calls Finish, which does nothing once saved_ is reset. ScriptedInput serves a
 * platform::Input from an in-memory file holding the given bytes. Under root, the unprivileged
 * helpers switch to the nobody ids; otherwise they keep the current user.
 */
#include "support/catalogue_fixtures.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace testing_support {

namespace {
constexpr uid_t kNobody = 65534;

platform::Fd memFile(std::string_view data) {
  platform::Fd fd(::memfd_create("keyferry-test", MFD_CLOEXEC));
  if (!fd.valid()) throw std::runtime_error("memfd_create failed");
  if (!platform::WriteAll(fd.get(), data, "memfd")) throw std::runtime_error("memfd write failed");
  ::lseek(fd.get(), 0, SEEK_SET);
  return fd;
}
}  // namespace

StdoutCapture::StdoutCapture() : saved_(::dup(1)), file_(memFile("")) {
  // Flushes first so text printed before the capture still reaches the real output.
  std::fflush(stdout);
  ::dup2(file_.get(), 1);
}

StdoutCapture::~StdoutCapture() { Finish(); }

std::string StdoutCapture::Finish() {
  if (!saved_.valid()) return "";
  std::fflush(stdout);
  ::dup2(saved_.get(), 1);
  saved_.reset();
  ::lseek(file_.get(), 0, SEEK_SET);
  return platform::ReadAll(file_.get(), "memfd").value_or("");
}

ScriptedInput::ScriptedInput(std::string_view data)
    : fd_(memFile(data)), input_(std::make_unique<platform::Input>(fd_.get())) {}

mode_t Masked(mode_t mode) {
  // umask can only be read by setting it, so it is zeroed and restored; with mask 022, 0666
  // becomes 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mode & ~mask;
}

uid_t UnprivilegedUid() { return ::geteuid() == 0 ? kNobody : ::geteuid(); }
gid_t UnprivilegedGid() { return ::geteuid() == 0 ? kNobody : ::getegid(); }

void GiveToUnprivileged(const std::string& root) {
  if (::geteuid() != 0) return;
  namespace fs = std::filesystem;
  ::lchown(root.c_str(), kNobody, kNobody);
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    ::lchown(e.path().c_str(), kNobody, kNobody);
  }
  // The temporary directories above are private to root; nobody only needs to pass through.
  for (fs::path p = fs::path(root).parent_path(); p.has_relative_path(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) ::chmod(p.c_str(), (st.st_mode & 07777) | 0111);
  }
}

std::string RunUnprivileged(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // Flushing before fork keeps buffered output from being written by both processes.
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    // The child must never wait for the test's own standard input.
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    // The uid is dropped last because after that the process could no longer change its groups or
    // gid.
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                             ::setresuid(kNobody, kNobody, kNobody) != 0)) {
      _exit(1);
    }
    std::string out = body();
    (void)platform::WriteAll(fds[1], out, "pipe");
    _exit(0);
  }
  ::close(fds[1]);
  // End of input comes only when the child exits, since the parent closed its own write end first.
  std::string out = platform::ReadAll(fds[0], "pipe").value_or("");
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // This also catches a child that could not drop its ids and exited with 1.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("unprivileged child failed");
  return out;
}

RunResult RunKeyferryUnprivileged(const std::string& home, std::vector<std::string> args,
                                  std::optional<std::string> stdin_data) {
  RunOptions o;
  o.env["HOME"] = home;
  o.stdin_data = std::move(stdin_data);
  if (::geteuid() == 0) {
    o.program = "/usr/bin/setpriv";
    o.args = {"--reuid=65534", "--regid=65534", "--clear-groups", KEYFERRY_BINARY};
    o.args.insert(o.args.end(), args.begin(), args.end());
  } else {
    o.args = std::move(args);
  }
  return Run(o);
}

}  // namespace testing_support
