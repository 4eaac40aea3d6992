/*
 * Supplies the host names shared by the widget tests and reads a selection list's active row off a
 * rendered screen. AwkwardNames builds its list once, in a function-local static, and that list
 * includes LongName's result.
 */
#include "support/widget_screens.h"

#include <string_view>

#include <gtest/gtest.h>

namespace testing_support {

std::string LongName() {
  std::string name;
  while (name.size() < 118) name += "edge-cache-";
  // Adding the 11-character chunk overshoots to 121 characters, so this cut to 118 plus the
  // 12-character suffix gives exactly 130.
  name.resize(118);
  return name + ".example.com";
}

const std::vector<std::string>& AwkwardNames() {
  static const std::vector<std::string> names = {
      "grafana.monitoring.eu-central-1.prod.example.com",
      LongName(),
      "証明書.例え.テスト",
      "🔐🚀.example.com",
      "cafe\u0301.example.com",
      "shop.example.com",
      "api.example.com",
      "mail.example.com",
      "vpn.example.com",
      "wiki.example.com",
      "ci.example.com",
      "Add new CN",
  };
  return names;
}

void ExpectActiveRow(const Screen& screen, const std::string& item) {
  const std::string ellipsis = "…";
  std::vector<std::string> active;
  for (const auto& line : screen.Lines()) {
    // A page mark (one column, up to three bytes), a blank, and "> " on the active row.
    for (std::string_view mark : {" ", "↑", "↓"}) {
      // mark.size() counts bytes, so the cut skips a three-byte arrow or a one-byte blank, then
      // the blank and "> ".
      if (line.starts_with(std::string(mark) + " > ")) active.push_back(line.substr(mark.size() + 3));
    }
  }
  ASSERT_EQ(active.size(), 1u) << ::testing::PrintToString(screen.Lines());
  // A row cut short is checked by stripping the ellipsis by its byte length and requiring a
  // non-empty prefix of the item.
  if (active[0].ends_with(ellipsis)) {
    std::string shown = active[0].substr(0, active[0].size() - ellipsis.size());
    EXPECT_FALSE(shown.empty());
    EXPECT_TRUE(item.starts_with(shown)) << shown;
  } else {
    EXPECT_EQ(active[0], item);
  }
}

}  // namespace testing_support
