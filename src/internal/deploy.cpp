#include "internal/deploy.h"

namespace internal {

std::string SanitizeFileName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    switch (c) {
      case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|': case ' ':
        c = '_';
        break;
      default:
        break;
    }
  }
  return out;
}

}  // namespace internal
