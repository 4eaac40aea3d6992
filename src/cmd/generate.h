// The pieces of `new` that are worth testing on their own.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace cmd
