// Shared objects the program loads while it runs, found beside its own file.
#pragma once

#include <string>

#include "platform/error.h"

namespace platform {

// The directory of the running program's file, symbolic links resolved
// ("readlink /proc/self/exe: <reason>").
Result<std::string> ProgramDir();

// Loads the shared object at `path` with every symbol bound now and returns the address of
// `symbol` in it. The object is never unloaded, not even when the symbol is missing: what its
// code hands out may live as long as the process. Fails with "failed to load <path>: <reason>",
// keeping errno when the file cannot be found or read.
Result<void*> LoadSymbol(const std::string& path, const char* symbol);

}  // namespace platform
