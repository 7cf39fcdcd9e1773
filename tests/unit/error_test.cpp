#include <ombrel/core/error.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>

namespace ombrel {
namespace {

// Callers branch on the number the operating system gave, never on the text
// made from it.
TEST(Error, AnOsErrorKeepsItsNumberAndOtherLinksHaveNone) {
  const Error missing = os_error(ENOENT);
  EXPECT_EQ(missing.os_error_number(), std::optional(ENOENT));
  EXPECT_EQ(missing.message(), "No such file or directory (os error 2)");
  errno = EEXIST;
  EXPECT_EQ(last_os_error().os_error_number(), std::optional(EEXIST));
  EXPECT_EQ(Error("plain").os_error_number(), std::nullopt);

  const Error wrapped = Error(os_error(EACCES)).context("open x");
  EXPECT_EQ(wrapped.os_error_number(), std::nullopt);
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->os_error_number(), std::optional(EACCES));
}

} // namespace
} // namespace ombrel
