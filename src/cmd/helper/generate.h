// The pieces of `new` that are worth testing on their own.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace cmd {

// No error when the whole text is an e-mail address of the accepted form, else
// "invalid email address format".
platform::Status validateEmailFormat(std::string_view text);

// Makes the file exist with length zero (created 0666 before the umask); fails with the
// error of the open or of the close.
platform::Status createEmptyFile(const std::string& path);

// The text that goes after "-subj": each value with "\", "/" and "+" escaped, the three characters
// that openssl's subject syntax gives a meaning (escape, next attribute, next attribute of the same
// RDN), so that a value can neither end its attribute early nor start another one.
std::string buildSubject(std::string_view country, std::string_view state, std::string_view locality,
                         std::string_view org, std::string_view org_unit, std::string_view cn,
                         std::string_view email);

// Where `new` keeps a domain directory's files before it replaces them.
struct KeptFiles {
  std::string dir;                 // <domain directory>/previous/<UTC time>
  std::vector<std::string> names;  // what it holds, in the order given
};
// Gives each of `names` in `dir` that is not empty (a symbolic link counts as not empty) a second
// name in a new folder <dir>/previous/<UTC time of `now`>, a hard link or, where the file system
// cannot link, a copy synced to disk; the files themselves stay as they are. Nothing (no folder
// either) when there is nothing to keep. On failure the new folder is removed again.
platform::Result<std::optional<KeptFiles>> keepPreviousFiles(const std::string& dir,
                                                             const std::vector<std::string>& names,
                                                             std::time_t now);

}  // namespace cmd
