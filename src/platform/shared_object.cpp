#include "platform/shared_object.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/os.h"

namespace platform {

namespace {

// dlerror's text without the path it starts with, which our message already names.
std::string loaderReason(const std::string& path) {
  const char* text = dlerror();
  std::string reason = text != nullptr ? text : "unknown error";
  if (reason.starts_with(path + ": ")) reason.erase(0, path.size() + 2);
  return reason;
}

Error loadError(const std::string& path, const std::string& reason, int err = 0) {
  return Error(fmt::format("failed to load {}: {}", path, reason), err);
}

}  // namespace

Result<std::string> ProgramDir() {
  std::vector<char> buf(256);
  while (true) {
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return Fail(SysError("readlink", "/proc/self/exe", errno));
    if (static_cast<size_t>(n) < buf.size())
      return DirName(std::string_view(buf.data(), static_cast<size_t>(n)));
    buf.resize(buf.size() * 2);
  }
}

Result<void*> LoadSymbol(const std::string& path, const char* symbol) {
  // The loader words a missing file as "cannot open shared object file: No such file or
  // directory"; the file's status gives the usual text and keeps errno.
  if (auto st = Stat(path); !st) {
    int err = st.error().sysErrno();
    return Fail(loadError(path, SysReason(err), err));
  }
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return Fail(loadError(path, loaderReason(path)));
  // Without the symbol the object stays loaded all the same: unloading it would drop what its
  // initialisers set up (the C++ runtime's emergency pool of a module that carries one) and
  // leave it unreachable.
  void* address = dlsym(handle, symbol);
  if (address == nullptr) return Fail(loadError(path, loaderReason(path)));
  return address;
}

}  // namespace platform
