// How `status` shows a domain: a block of text for people, an object of a JSON document for
// scripts.
#pragma once

#include <cstdint>
#include <string>

#include "internal/helper/status.h"
#include "platform/json.h"

namespace internal {

// Under this many days left, an expiry is shown highlighted.
inline constexpr std::int64_t kExpiryWarningDays = 30;

// "89 days left", "1 day left", "less than a day left", "expired 3 days ago", ...
std::string DaysLeftText(std::int64_t not_after, std::int64_t now);

// Whether the text may carry colour: an expired certificate red, one with under
// kExpiryWarningDays left yellow.
enum class Colour { kNone, kAnsi };

// The block of one domain, each line ending in a line feed: warnings about its records first,
// then the directory's name and the indented lines about it. Every name taken from a file or a
// server is shown with its control characters escaped.
std::string FormatStatusText(const DomainStatus& domain, std::int64_t now, Colour colour);

// The domain as one object of a JSON document.
void WriteStatusJson(platform::JsonWriter& json, const DomainStatus& domain, std::int64_t now);

}  // namespace internal
