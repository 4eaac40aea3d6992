/*
 * Tests that SanitizeFileName replaces exactly its ten characters with "_", leaving tabs,
 * non-ASCII bytes and other punctuation untouched.
 */
#include "internal/layout.h"

#include <gtest/gtest.h>

namespace {

TEST(SanitizeFileName, ReplacesTheTenCharactersAndNothingElse) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"*.example.com", "_.example.com"},
      {"a:b c?d", "a_b_c_d"},
      {"/\\:*?\"<>| ", "__________"},
      {"", ""},
      {"shop.example.com", "shop.example.com"},
      {"Tab\there-and_under.ÄÖ", "Tab\there-and_under.ÄÖ"},
      {" padded ", "_padded_"},
      {"a//b", "a__b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const std::string once = internal::SanitizeFileName(c.in);
    EXPECT_EQ(once, c.want);
    // A second pass must change nothing, so sanitised names stay stable.
    EXPECT_EQ(internal::SanitizeFileName(once), once);
  }
}

}  // namespace
