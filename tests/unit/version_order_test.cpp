/*
 * Checks compare_versions and explain_version_order, which order release labels part by part.
 * Numeric parts compare as numbers of any length and other parts compare byte by byte. A
 * pre-release after '-' comes before its release, and a leading v, leading zeros and trailing zero
 * parts do not count. One test pins single pairs, one checks that a ranked table is a total order,
 * and one pins the reason text given for each kind of decision.
 */
#include <ombrel/publisher/version_order.hpp>

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::publish {
namespace {

TEST(VersionOrder, NumericPartsCompareAsNumbersOtherPartsByBytes) {
  struct Case {
    std::string_view older;
    std::string_view newer;
  };
  // Each pair is checked in both directions. The twenty-digit parts are larger than a 64-bit
  // integer holds, yet they still compare by value. "1.Z" comes before "1.a" because 'Z' is the
  // smaller byte.
  for (const Case& c : std::vector<Case>{
           {"1.9", "1.10"},
           {"0.1", "1.0"},
           {"1.0", "1.0.1"},
           {"", "0"},
           {"2", "10"},
           {"1.0-beta", "1.0-rc1"},
           {"1.0-beta", "1.0"},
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
  // Leading zeros and trailing zero parts make labels equal, not merely adjacent.
  EXPECT_EQ(compare_versions("1.01", "1.1"), std::strong_ordering::equal);
  EXPECT_EQ(compare_versions("1.0.0", "1.0.0"), std::strong_ordering::equal);
  EXPECT_EQ(compare_versions("1.000", "1.0"), std::strong_ordering::equal);
}

// Labels from oldest to newest; the labels of one row are the same version.
// Every pair is checked against the rows' order, then for antisymmetry, and
// every triple for transitivity: the order is total.
const std::vector<std::vector<std::string_view>> k_rising = {
    {""},
    {"0", "0.0", "v0"},
    {"0.1"},
    {"0.9"},
    {"0.10", "0.010", "v0.10"},
    {"1.0-alpha", "1-alpha"},
    {"1.0-alpha.1"},
    {"1.0-alpha.beta"},
    {"1.0-beta"},
    {"1.0-beta.2"},
    {"1.0-beta.11"},
    {"1.0-rc1"},
    {"1.0-rc2", "1.0-rc02"},
    {"1.0-rc10"},
    {"1.0", "1", "1.0.0", "v1.0", "V1.0.0", "01"},
    {"1.0.1-rc1"},
    {"1.0.1"},
    {"1.4-rc1", "1.4.0-rc1"},
    {"1.4", "1.4.0"},
    {"1.4a"},
    {"1.5", "v1.5"},
    {"1.10"},
    {"1.99999999999999999998"},
    {"1.99999999999999999999"},
    {"1.Z"},
    {"1.a"},
    {"1.b"},
    {"2.0", "v2"},
    {"9.99999999999999999999"},
    {"10.0"},
    {"beta"},
    {"vista"},
};

TEST(VersionOrder, IsOneTotalOrderOverATableOfLabels) {
  struct Ranked {
    std::string_view label;
    std::size_t rank;
  };
  std::vector<Ranked> labels;
  // Every label gets its row index as its rank, so labels that share a row must compare equal.
  for (std::size_t rank = 0; rank < k_rising.size(); ++rank) {
    for (const std::string_view label : k_rising[rank]) {
      labels.push_back({label, rank});
    }
  }
  for (const Ranked& a : labels) {
    for (const Ranked& b : labels) {
      SCOPED_TRACE("'" + std::string(a.label) + "' against '" + std::string(b.label) + "'");
      const std::strong_ordering order = compare_versions(a.label, b.label);
      // a.rank <=> b.rank gives the expected strong_ordering directly, whether less, equal or
      // greater.
      EXPECT_EQ(order, a.rank <=> b.rank);
      // 0 <=> x flips an ordering, so the reversed comparison must be the mirror image of the
      // forward one.
      EXPECT_EQ(order, 0 <=> compare_versions(b.label, a.label));
    }
  }
  std::size_t chains = 0;
  for (const Ranked& a : labels) {
    for (const Ranked& b : labels) {
      // Only chains a ≤ b ≤ c are checked for transitivity; pairs with a after b are skipped.
      if (compare_versions(a.label, b.label) > 0) {
        continue;
      }
      for (const Ranked& c : labels) {
        if (compare_versions(b.label, c.label) <= 0) {
          ++chains;
          EXPECT_TRUE(compare_versions(a.label, c.label) <= 0)
              << a.label << " <= " << b.label << " <= " << c.label;
        }
      }
    }
  }
  // Requires more chains than n² so that the transitivity check cannot have passed while checking
  // almost nothing.
  EXPECT_GT(chains, labels.size() * labels.size());
}

TEST(VersionOrder, SaysWhyOneLabelComesBeforeAnother) {
  struct Case {
    std::string_view left;
    std::string_view right;
    std::string_view reason;
  };
  // The reason always names the earlier label first, even when the left label is the later one:
  // "1.0-rc10" against "1.0-rc2" says 2 comes before 10.
  for (const Case& c : std::vector<Case>{
           {"1.9", "1.10", "9 comes before 10: numbers compare as numbers"},
           {"1.0-rc10", "1.0-rc2", "2 comes before 10: numbers compare as numbers"},
           {"1.0-beta", "1.0-alpha", "'alpha' comes before 'beta': text compares byte by byte"},
           {"1.a", "1.1", "1 comes before 'a': numbers come before text"},
           {"1.4-rc1", "1.4",
            "'1.4-rc1' comes before '1.4': a pre-release (after '-') comes before its release"},
           {"1.0.1", "1.0",
            "'1.0' comes before '1.0.1': where one label goes on past the other, it is the newer"},
           {"1.0", "1.0", "they are the same version"},
           {"v1.4.0", "1.4",
            "'v1.4.0' and '1.4' are the same version: a leading v, leading zeros and trailing "
            "zero parts do not count"},
       }) {
    SCOPED_TRACE(std::string(c.left) + " against " + std::string(c.right));
    const VersionOrder order = explain_version_order(c.left, c.right);
    EXPECT_EQ(order.reason, c.reason);
    // The order reported with the reason must agree with compare_versions for the same pair.
    EXPECT_EQ(order.order, compare_versions(c.left, c.right));
  }
}

} // namespace
} // namespace ombrel::publish
