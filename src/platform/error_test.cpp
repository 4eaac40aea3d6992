/*
 * Checks that Wrapf keeps the cause and its errno, so isNotExist sees through a wrapper, while
 * Errorf given the cause's message keeps only its words and drops the errno.
 */
#include "platform/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Error, WrapKeepsCauseAndItsErrno) {
  Error base = SysError("open", "/x/y", ENOENT);
  EXPECT_EQ(base.message(), "open /x/y: no such file or directory");
  // The last placeholder receives base's message, as the next line's expected text shows.
  Error wrapped = Wrapf(base, "failed to create directory '{}': {}", "/x");
  EXPECT_EQ(wrapped.message(), "failed to create directory '/x': open /x/y: no such file or directory");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), base.message());
  EXPECT_TRUE(wrapped.isNotExist());
  EXPECT_FALSE(SysError("open", "/x", EACCES).isNotExist());
  // The %v form keeps only the words.
  Error words = Errorf("failed to get config paths: {}", base.message());
  EXPECT_EQ(words.cause(), nullptr);
  EXPECT_FALSE(words.isNotExist());
}

}  // namespace
}  // namespace platform
