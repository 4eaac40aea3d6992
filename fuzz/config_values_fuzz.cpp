// The distinguished-name reader on arbitrary configuration files: values come back trimmed.
#include <cstdlib>

#include "config/config.h"
#include "file_input.h"
#include "platform/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto read = config::ReadConfigValues(ScratchFile(data, size));
  if (read.error) std::abort();  // the scratch file is always readable
  const auto& v = read.values;
  for (const std::string* s : {&v.country, &v.state, &v.locality, &v.org, &v.org_unit}) {
    if (platform::TrimSpace(*s) != *s || s->find('\n') != std::string::npos) std::abort();
  }
  return 0;
}
