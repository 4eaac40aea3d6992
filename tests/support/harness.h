// Helpers for end-to-end tests: temporary directories, files, and running the built
// binary with its own environment, piped standard input and separately captured streams.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testing_support {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

std::string ReadFileOr(const std::string& path, const std::string& fallback = "<missing>");
// The lines of a text, without their line feeds; a last line without one counts too.
std::vector<std::string> SplitLines(std::string_view text);
void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644);
void MakeDirs(const std::string& path);
bool PathExists(const std::string& path);
mode_t FileMode(const std::string& path);  // permission bits
// The names in a directory without "." and "..", sorted; empty when it cannot be read.
std::vector<std::string> DirNames(const std::string& dir);

// Sets (or, with nullopt, unsets) an environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Changes the working directory until the end of the scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  std::string old_;
};

struct RunOptions {
  std::vector<std::string> args;                // without the program path
  std::string program = KEYFERRY_BINARY;        // the binary under test by default
  std::map<std::string, std::string> env;       // set (empty value: set to "")
  std::vector<std::string> unset_env;           // removed from the environment
  std::optional<std::string> stdin_data;        // nullopt: /dev/null
  std::string cwd;                              // empty: inherit
  int timeout_seconds = 60;
};

struct RunResult {
  std::string out;
  std::string err;
  int status = -1;       // exit status, or -1 when killed by a signal
  int signal = 0;
  bool timed_out = false;
};

// The strings of an argv or envp and the null-terminated pointer array over them.
// Move it, never copy it: the pointers refer to the strings it holds.
class ExecVector {
 public:
  explicit ExecVector(std::vector<std::string> strings);
  ExecVector(ExecVector&&) = default;
  ExecVector(const ExecVector&) = delete;
  char** get() { return ptrs_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> ptrs_;
};
ExecVector MakeArgv(const std::string& program, const std::vector<std::string>& args);
// The test's own environment with `env` set on top and `unset` removed.
ExecVector MakeEnv(const std::map<std::string, std::string>& env, const std::vector<std::string>& unset);

// Runs the program and waits for it; the child gets the test's environment plus `env`.
RunResult Run(const RunOptions& options);
// Runs /usr/bin/openssl with the arguments and returns its standard output; throws with its
// output when it fails.
std::string Openssl(std::vector<std::string> args, std::optional<std::string> stdin_data = std::nullopt);
// Makes `dir` the home of a throwaway CA for `openssl ca -config <dir>/ca.cnf`: any subject, any
// dates, the extensions of the request copied.
void WriteCaConfig(const std::string& dir);
// "YYYYMMDDHHMMSSZ" for now plus the offset in seconds, as `openssl ca -startdate` takes it.
std::string CaDate(long offset);

// Convenience: keyferry with HOME set to `home` and the given stdin.
RunResult RunKeyferry(const std::string& home, std::vector<std::string> args,
                      std::optional<std::string> stdin_data = std::nullopt);

// A small tmpfs mounted on an existing directory the test made, unmounted when it goes away: the
// way to make a file system run full. Mounting needs privileges; mounted() tells.
class TmpfsMount {
 public:
  TmpfsMount(const std::string& dir, const std::string& size);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  std::string dir_;
  std::string error_;
};

// Fills the file system that holds `dir` with a file of its own until no byte more fits.
void FillUp(const std::string& dir);

// A HOME whose configuration is already set up (openssl.conf with the given values and an
// empty-or-given cn.txt), so that first-run setup asks nothing.
void SeedConfig(const std::string& home, const std::string& cn_txt = "",
                const std::vector<std::string>& dn = {"US", "CA", "SF", "Acme", "IT"});

}  // namespace testing_support
