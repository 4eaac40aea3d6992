#include "platform/trusted_program.h"

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/os.h"
#include "platform/text.h"

extern char** environ;

namespace platform {

namespace {

// The ELF machine this program is built for: a helper must be one of ours.
#if defined(__x86_64__)
constexpr uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr uint16_t kMachine = EM_AARCH64;
#else
#error "unknown machine: add its ELF machine number"
#endif

// The largest program header table a sane executable has.
constexpr uint16_t kMaxProgramHeaders = 64;

Error damaged(const std::string& path, std::string_view what) {
  return Errorf("{} is damaged: {}", path, what);
}

Result<std::string> readAt(int fd, off_t offset, size_t n, const std::string& path) {
  std::string buf(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf.data() + got, n - got, offset + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(SysError("read", path, errno));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  buf.resize(got);
  return buf;
}

// Whether the file is a whole ELF executable of this machine: every part its headers name lies
// inside the file, so the loader never maps a page the file does not have (a cut-short file
// would otherwise end in SIGBUS after it has started).
Status checkElf(int fd, const std::string& path, off_t size) {
  auto head = readAt(fd, 0, sizeof(Elf64_Ehdr), path);
  if (!head) return Fail(head.error());
  if (head->size() < SELFMAG || std::memcmp(head->data(), ELFMAG, SELFMAG) != 0) {
    return Fail(damaged(path, head->empty() ? "it is empty" : "it is not an executable"));
  }
  if (head->size() < sizeof(Elf64_Ehdr)) return Fail(damaged(path, "it is cut short"));
  Elf64_Ehdr eh{};
  std::memcpy(&eh, head->data(), sizeof eh);
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != kMachine ||
      (eh.e_type != ET_EXEC && eh.e_type != ET_DYN)) {
    return Fail(damaged(path, "it is not an executable for this machine"));
  }
  auto within = [&](uint64_t offset, uint64_t length) {
    return offset <= static_cast<uint64_t>(size) && length <= static_cast<uint64_t>(size) - offset;
  };
  if (eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 || eh.e_phnum > kMaxProgramHeaders ||
      !within(eh.e_phoff, uint64_t{eh.e_phnum} * sizeof(Elf64_Phdr))) {
    return Fail(damaged(path, "it is cut short"));
  }
  auto table = readAt(fd, static_cast<off_t>(eh.e_phoff), eh.e_phnum * sizeof(Elf64_Phdr), path);
  if (!table) return Fail(table.error());
  for (uint16_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    std::memcpy(&ph, table->data() + i * sizeof(Elf64_Phdr), sizeof ph);
    if ((ph.p_type == PT_LOAD || ph.p_type == PT_INTERP || ph.p_type == PT_DYNAMIC) &&
        !within(ph.p_offset, ph.p_filesz)) {
      return Fail(damaged(path, "it is cut short"));
    }
  }
  if (eh.e_shoff != 0 && !within(eh.e_shoff, uint64_t{eh.e_shnum} * eh.e_shentsize)) {
    return Fail(damaged(path, "it is cut short"));
  }
  return {};
}

// The child's pid while it runs, for the handler that passes signals on.
volatile sig_atomic_t g_child = 0;

extern "C" void passOn(int sig, siginfo_t* info, void*) {
  // A signal from the terminal reaches the child by itself; one sent to us alone is passed on.
  if (info->si_code <= 0 && g_child > 0) ::kill(static_cast<pid_t>(g_child), sig);
}

constexpr int kPassedOn[] = {SIGINT, SIGTERM, SIGHUP};

// Passes the signals on while it lives; the previous actions come back after.
class SignalRelay {
 public:
  explicit SignalRelay(pid_t child) {
    g_child = child;
    struct sigaction sa {};
    sa.sa_sigaction = passOn;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kPassedOn); ++i) ::sigaction(kPassedOn[i], &sa, &previous_[i]);
  }
  ~SignalRelay() {
    for (size_t i = 0; i < std::size(kPassedOn); ++i) ::sigaction(kPassedOn[i], &previous_[i], nullptr);
    g_child = 0;
  }
  SignalRelay(const SignalRelay&) = delete;
  SignalRelay& operator=(const SignalRelay&) = delete;

 private:
  struct sigaction previous_[std::size(kPassedOn)] {};
};

}  // namespace

Result<std::string> ProgramDir() {
  std::string buf(256, '\0');
  while (true) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Fail(SysError("readlink", "/proc/self/exe", errno));
    if (static_cast<size_t>(n) < buf.size()) return DirName(std::string_view(buf.data(), static_cast<size_t>(n)));
    buf.resize(buf.size() * 2);
  }
}

std::string SignalName(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  const char* text = ::sigdescr_np(sig);
  if (abbrev == nullptr) return fmt::format("signal {}", sig);
  return fmt::format("SIG{} ({})", abbrev, text != nullptr ? ToLower(text) : "unknown");
}

Result<ProgramEnd> RunTrustedProgram(const std::string& path, const std::vector<std::string>& args) {
  const std::string dir = DirName(path);
  auto dir_st = Lstat(dir);
  if (!dir_st) return Fail(dir_st.error());
  if (!S_ISDIR(dir_st->st_mode)) return Fail(Errorf("{} is not a directory", Quote(dir)));
  if (auto s = CheckNotShared(dir, *dir_st, Owners::kSelfOrRoot); !s) return Fail(s.error());

  // Never a FIFO's writer to wait for, nor a link to follow: the file itself is checked and run.
  auto opened = Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (!opened) {
    const int err = opened.error().sysErrno();
    if (err == ENOENT) return Fail(Error(fmt::format("{} does not exist", path), err));
    if (err == ELOOP) return Fail(Errorf("{} is a symbolic link", path));
    return Fail(opened.error());
  }
  const int fd = opened->get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("{} is not a regular file", path));
  if (auto s = CheckNotShared(path, st, Owners::kSelfOrRoot); !s) return Fail(s.error());
  if (::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) {
    return Fail(Errorf("{} is not executable", path));
  }
  if (auto s = checkElf(fd, path, st.st_size); !s) return Fail(s.error());

  std::vector<std::string> argv = {path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  // The child tells why its exec failed through this pipe; a successful exec closes it.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return Fail(SysError("pipe", path, errno));
  Fd report_read(report[0]);
  Fd report_write(report[1]);

  const pid_t parent = ::getpid();
  // The child borrows this process's memory until it execs and makes nothing but system calls: a
  // fork would copy the page tables and fault on every page written after, milliseconds here.
  pid_t pid = ::vfork();
  if (pid < 0) return Fail(SysError("vfork", path, errno));
  if (pid == 0) {
    // Killed outright, this process takes the program with it: left alone, it would go on with a
    // run (a deployment, say) that nobody waits for any more, away from the terminal's Ctrl-C.
    int err = 0;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
      err = errno;
    } else if (::getppid() != parent) {
      ::_exit(127);  // gone already
    } else {
      // The very file checked above, not whatever the path names by now.
      ::fexecve(fd, cargv.data(), environ);
      err = errno;
    }
    if (::write(report[1], &err, sizeof err) < 0) {
    }
    ::_exit(127);
  }
  report_write.reset();
  SignalRelay relay(pid);
  int err = 0;
  ssize_t n = 0;
  do {
    n = ::read(report_read.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err)) return Fail(SysError("run", path, err));
  if (WIFSIGNALED(status)) return ProgramEnd{.signaled = true, .code = WTERMSIG(status)};
  return ProgramEnd{.signaled = false, .code = WEXITSTATUS(status)};
}

}  // namespace platform
