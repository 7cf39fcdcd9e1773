#include <ombrel/core/utf8.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace ombrel {
namespace {

using namespace std::string_view_literals;

// Each invalid sequence is replaced as a whole by its maximal subpart, one
// U+FFFD each, so the three readings must agree case by case.
TEST(Utf8, ValidityReplacementAndCodePointsAgree) {
  struct Case {
    std::string_view bytes;
    bool valid;
    std::string_view lossy;
    std::u32string points;
  };
  const std::vector<Case> cases = {
      {""sv, true, ""sv, U""},
      {"a/b"sv, true, "a/b"sv, U"a/b"},
      {"\xC3\xA9t\xC3\xA9"sv, true, "\xC3\xA9t\xC3\xA9"sv, U"\u00E9t\u00E9"},
      {"\xE2\x82\xAC"sv, true, "\xE2\x82\xAC"sv, U"\u20AC"},
      {"\xF0\x9F\x98\x80"sv, true, "\xF0\x9F\x98\x80"sv, U"\U0001F600"},
      // A stray continuation byte, an overlong form, a surrogate, a cut-off
      // sequence and a lead byte beyond U+10FFFF.
      {"a\x80z"sv, false, "a\xEF\xBF\xBDz"sv, U"a\uFFFDz"},
      {"\xC0\xAF"sv, false, "\xEF\xBF\xBD\xEF\xBF\xBD"sv, U"\uFFFD\uFFFD"},
      {"\xED\xA0\x80"sv, false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"sv, U"\uFFFD\uFFFD\uFFFD"},
      {"\xE2\x82z"sv, false, "\xEF\xBF\xBDz"sv, U"\uFFFDz"},
      {"\xF5\x80"sv, false, "\xEF\xBF\xBD\xEF\xBF\xBD"sv, U"\uFFFD\uFFFD"},
  };
  for (const Case& c : cases) {
    const std::string shown = utf8_lossy(c.bytes);
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << shown;
    EXPECT_EQ(shown, c.lossy);
    EXPECT_EQ(code_points(c.bytes), c.points) << shown;
  }
}

} // namespace
} // namespace ombrel
