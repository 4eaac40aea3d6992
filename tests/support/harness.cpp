/*
 * Implements the end-to-end test helpers: temporary directories and file utilities, scoped
 * environment and working-directory changes, running a child process with piped streams, throwaway
 * CA setup for openssl, and a tmpfs that can be filled to capacity. Run is the core: MakeArgv and
 * MakeEnv build ExecVectors before the fork, the child redirects its streams and calls execve, and
 * the parent polls stdout and stderr while feeding stdin until both streams close or the deadline
 * passes, then reaps the child. Openssl and RunKeyferry are thin wrappers over Run.
 */
#include "support/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Declared here because MakeEnv copies this process's own environment into the child's.
extern char** environ;

namespace testing_support {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the trailing XXXXXX in place. An unset or empty TMPDIR falls back to /tmp.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/keyferry-test-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // For "a\nb\n", start goes 0, 2, 4 and yields "a" and "b"; at 4 it equals the size, so there is
  // no empty last line. "a\n\nb" yields "a", "", "b", and empty text yields no lines.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::string ReadFileOr(const std::string& path, const std::string& fallback) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fallback;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  {
    // The inner block closes and flushes the stream before chmod, which sets the mode exactly,
    // with no umask applied.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  ::chmod(path.c_str(), mode);
}

void MakeDirs(const std::string& path) { std::filesystem::create_directories(path); }

bool PathExists(const std::string& path) {
  struct stat st{};
  // lstat, so a dangling symlink still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t FileMode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  // The 07777 mask keeps the permission, setuid, setgid and sticky bits and drops the file type.
  // Returns 0 when stat fails.
  return st.st_mode & 07777;
}

std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // The old value is captured before the change so the destructor can restore it; a variable that
  // was unset stays nullopt and is unset again.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedCwd::ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
  std::filesystem::current_path(dir);
}

ScopedCwd::~ScopedCwd() {
  std::error_code ec;
  std::filesystem::current_path(old_, ec);
}

ExecVector::ExecVector(std::vector<std::string> strings) : strings_(std::move(strings)) {
  // The pointers aim into the elements of strings_, which is never changed afterwards. Moving the
  // vector moves its buffer without moving the string objects, so the pointers stay valid.
  for (auto& s : strings_) ptrs_.push_back(s.data());
  // The null terminator that execve requires.
  ptrs_.push_back(nullptr);
}

ExecVector MakeArgv(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  return ExecVector(std::move(all));
}

ExecVector MakeEnv(const std::map<std::string, std::string>& env, const std::vector<std::string>& unset) {
  std::map<std::string, std::string> merged;
  // Entries without '=' are skipped. The map deduplicates, so a PATH in both environ and `env`
  // ends up with the value from `env`; `unset` is applied after that.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) merged[k] = v;
  for (const auto& k : unset) merged.erase(k);
  std::vector<std::string> entries;
  for (const auto& [k, v] : merged) entries.push_back(k + "=" + v);
  return ExecVector(std::move(entries));
}

RunResult Run(const RunOptions& options) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // With O_CLOEXEC, only the copies made by dup2 survive exec (dup2 clears the flag). No stray
  // write end of a pipe stays open in the child and delays end of file.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Built before the fork, so the child does no allocation between fork and execve.
  ExecVector argv = MakeArgv(options.program, options.args);
  ExecVector envp = MakeEnv(options.env, options.unset_env);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (options.stdin_data) {
      ::dup2(in_pipe[0], 0);
    } else {
      int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
    }
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    // 126 for a failed chdir and 127 for a failed execve let a test tell the two apart by the exit
    // status.
    if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) _exit(126);
    ::execve(argv.get()[0], argv.get(), envp.get());
    _exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  // Feed stdin from a writer loop interleaved with reading, so large inputs cannot deadlock.
  std::string to_write = options.stdin_data.value_or("");
  size_t written = 0;
  int in_fd = in_pipe[1];
  // Without stdin data the write end closes at once and the child reads end of file. Otherwise the
  // end is made non-blocking so a full pipe gives EAGAIN instead of stalling, and SIGPIPE is
  // ignored so a child that exits early makes write fail with EPIPE instead of killing the test.
  if (!options.stdin_data) {
    ::close(in_fd);
    in_fd = -1;
  } else {
    ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
    ::signal(SIGPIPE, SIG_IGN);
  }
  RunResult result;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  while (out_fd >= 0 || err_fd >= 0) {
    // Closing once everything is written gives the child end of file; an empty stdin_data closes
    // on the first pass.
    if (in_fd >= 0 && written == to_write.size()) {
      ::close(in_fd);
      in_fd = -1;
    }
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    // Recomputed on each pass. On expiry the child is killed and reaped below, so status stays -1
    // and signal becomes SIGKILL.
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (left <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, static_cast<nfds_t>(n), left) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      // The write end is recognised by its descriptor, because the pollfd array holds only the
      // streams still open.
      if (fds[i].fd == in_fd) {
        ssize_t w = ::write(in_fd, to_write.data() + written, to_write.size() - written);
        if (w > 0) {
          written += static_cast<size_t>(w);
        } else if (w < 0 && errno != EAGAIN) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[8192];
      ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        (fds[i].fd == out_fd ? result.out : result.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        if (fds[i].fd == out_fd) {
          ::close(out_fd);
          out_fd = -1;
        } else {
          ::close(err_fd);
          err_fd = -1;
        }
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
  int wstatus = 0;
  // Retried on EINTR so the child is reaped, including after the timeout kill.
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
  return result;
}

std::string Openssl(std::vector<std::string> args, std::optional<std::string> stdin_data) {
  RunOptions o;
  // A fixed path, because execve does not search PATH.
  o.program = "/usr/bin/openssl";
  o.args = std::move(args);
  o.stdin_data = std::move(stdin_data);
  RunResult r = Run(o);
  if (r.status != 0) {
    std::string line = "openssl";
    for (const std::string& a : o.args) line += " " + a;
    // The message carries the command line and both output streams.
    throw std::runtime_error(line + " failed: " + r.out + r.err);
  }
  return r.out;
}

void WriteCaConfig(const std::string& dir) {
  WriteFile(dir + "/index.txt", "");
  // The serial file is the first certificate serial, and index.txt is the CA's empty database. The
  // any_name policy requires only a supplied commonName, and unique_subject = no lets the same
  // subject be issued more than once.
  WriteFile(dir + "/serial", "1000\n");
  WriteFile(dir + "/ca.cnf", "[ ca ]\ndefault_ca = test_ca\n[ test_ca ]\ndatabase = " + dir +
                                 "/index.txt\nnew_certs_dir = " + dir + "\nserial = " + dir +
                                 "/serial\ndefault_md = sha256\npolicy = any_name\nunique_subject = no\n"
                                 "copy_extensions = copy\n[ any_name ]\ncommonName = supplied\n");
}

std::string CaDate(long offset) {
  // A negative offset gives a past date. gmtime_r gives UTC, matching the trailing Z.
  const std::time_t t = std::time(nullptr) + offset;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &tm);
  return text;
}

RunResult RunKeyferry(const std::string& home, std::vector<std::string> args, std::optional<std::string> stdin_data) {
  RunOptions o;
  o.args = std::move(args);
  // program keeps its default, the binary under test; HOME points it at the test's home.
  o.env["HOME"] = home;
  o.stdin_data = std::move(stdin_data);
  return Run(o);
}

TmpfsMount::TmpfsMount(const std::string& dir, const std::string& size) : dir_(dir) {
  std::string options = "size=" + size;
  // On failure the strerror text is kept, so mounted() is false and the destructor does nothing.
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) error_ = std::strerror(errno);
}

TmpfsMount::~TmpfsMount() {
  // MNT_DETACH detaches even while files in the mount are still open.
  if (mounted()) ::umount2(dir_.c_str(), MNT_DETACH);
}

void FillUp(const std::string& dir) {
  int fd = ::open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot create " + dir + "/filler");
  const std::string chunk(4096, 'f');
  // Whole pages first, then single bytes for whatever is left.
  for (size_t step : {chunk.size(), size_t{1}}) {
    // Writes repeat while they accept bytes, partial writes included. The page-sized pass ends at
    // the first failure, and the single-byte pass takes whatever space is left.
    while (::write(fd, chunk.data(), step) > 0) {
    }
  }
  ::close(fd);
}

void SeedConfig(const std::string& home, const std::string& cn_txt, const std::vector<std::string>& dn) {
  std::string dir = home + "/.config/openssl";
  MakeDirs(dir);
  // prompt = no makes openssl req take the subject from this section without asking.
  std::string conf =
      "\n[ req ]\ndefault_bits        = 2048\ndefault_keyfile     = openssl-default.key\n"
      "distinguished_name  = req_distinguished_name\nprompt              = no\n\n"
      "[ req_distinguished_name ]\n";
  const char* keys[] = {"C  = ", "ST = ", "L  = ", "O  = ", "OU = "};
  // The values fill C, ST, L, O and OU in that order. Values past the fifth are ignored, and a
  // shorter list leaves the later keys out.
  for (size_t i = 0; i < 5 && i < dn.size(); ++i) conf += std::string(keys[i]) + dn[i] + "\n";
  WriteFile(dir + "/openssl.conf", conf);
  WriteFile(dir + "/cn.txt", cn_txt);
}

}  // namespace testing_support
