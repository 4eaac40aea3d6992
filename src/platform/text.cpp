#include "platform/text.h"

namespace platform {
// Placeholder bodies; replaced by the Unicode-aware implementation.
bool IsSpace(char32_t r) { return r == ' ' || (r >= '\t' && r <= '\r'); }
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && IsSpace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}
std::string ToLower(std::string_view s) { return std::string(s); }
std::vector<std::string> Fields(std::string_view) { return {}; }
std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }
std::string QuoteByte(unsigned char c) { return std::string("'") + static_cast<char>(c) + "'"; }
std::string QuoteList(const std::vector<std::string>&) { return "[]"; }
}  // namespace platform
