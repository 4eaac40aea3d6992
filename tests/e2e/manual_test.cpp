// The manual page as man(1) renders it on a wide and on a narrow terminal: no warning, no line
// past the width, and header and footer whose parts stay apart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/text.h"
#include "support/harness.h"
#include "support/screen.h"

namespace {

using namespace testing_support;

TEST(ManualPage, RendersCleanlyAt80And40Columns) {
  if (!PathExists("/usr/bin/man")) GTEST_SKIP() << "man is not installed (scripts/install-deps installs it)";
  for (int width : {80, 40}) {
    SCOPED_TRACE(fmt::format("{} columns", width));
    RunOptions o;
    o.program = "/usr/bin/man";
    o.args = {"-l", KEYFERRY_SOURCE_DIR "/man/keyferry.1"};
    o.env = {{"MANWIDTH", std::to_string(width)}, {"LC_ALL", "C.UTF-8"}};
    RunResult r = testing_support::Run(o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines = SplitLines(r.out);
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    ASSERT_GT(lines.size(), 100u);
    for (const std::string& line : lines) {
      EXPECT_EQ(Screen::RowsTaken(line + "\r\n", static_cast<size_t>(width)), 1u) << "too wide: " << line;
    }
    EXPECT_EQ(platform::Fields(lines.front()),
              (std::vector<std::string>{"KEYFERRY(1)", "User", "Commands", "KEYFERRY(1)"}));
    EXPECT_EQ(platform::Fields(lines.back()),
              (std::vector<std::string>{"keyferry", "0.0.1", "2026-12", "KEYFERRY(1)"}));
    // Each example command is whole on its lines, continued with a backslash.
    EXPECT_NE(r.out.find("       keyferry new --no-interactive \\\n         --cn shop.example.com \\\n"),
              std::string::npos);
  }
}

}  // namespace
