#include <ombrel/publisher/version_order.hpp>

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace ombrel::publish {
namespace {

TEST(VersionOrder, NumericPartsCompareAsNumbersOtherPartsByBytes) {
  struct Case {
    std::string_view older;
    std::string_view newer;
  };
  for (const Case& c : std::vector<Case>{
           {"1.9", "1.10"},
           {"0.1", "1.0"},
           {"1.0", "1.0.1"},
           {"", "0"},
           {"2", "10"},
           {"1.0-beta", "1.0-rc1"},
           {"1.0", "1.0-beta"},
           {"1.a", "1.b"},
           {"9.99999999999999999999", "10.0"},
           {"1.99999999999999999998", "1.99999999999999999999"},
           {"1.Z", "1.a"},
       }) {
    SCOPED_TRACE(std::string(c.older) + " < " + std::string(c.newer));
    EXPECT_EQ(compare_versions(c.older, c.newer), std::strong_ordering::less);
    EXPECT_EQ(compare_versions(c.newer, c.older), std::strong_ordering::greater);
  }
}

TEST(VersionOrder, LeadingZerosDoNotMakeANumberNewer) {
  EXPECT_EQ(compare_versions("1.01", "1.1"), std::strong_ordering::equal);
  EXPECT_EQ(compare_versions("1.0.0", "1.0.0"), std::strong_ordering::equal);
  EXPECT_EQ(compare_versions("1.000", "1.0"), std::strong_ordering::equal);
}

} // namespace
} // namespace ombrel::publish
