/*
 * Runs the binary with --version under an empty temporary home and checks only that it exits with
 * status zero.
 */
#include <gtest/gtest.h>

#include "support/harness.h"

using namespace testing_support;

TEST(Smoke, ExitsWithStatusZero) {
  TempDir home;
  auto r = RunKeyferry(home.path(), {"--version"});
  EXPECT_EQ(r.status, 0);
}
