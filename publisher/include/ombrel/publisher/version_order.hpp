#pragma once

#include <compare>
#include <string>
#include <string_view>

namespace ombrel::publish {

// The one order in which a channel's versions must rise, total over every
// label:
// - a leading "v" or "V" before a digit does not count ("v1.5" is "1.5");
// - the label splits at its first "-" into the release and a pre-release, and
//   a pre-release comes before its release ("1.4-rc1" before "1.4");
// - each splits at "." into parts, compared from the left; where one goes on
//   past the other, it is the newer ("1.0-rc.1" after "1.0-rc"), except that
//   trailing zero parts of the release do not count ("1.4" is "1.4.0");
// - within a part, runs of digits compare as numbers and come before text,
//   which compares byte by byte ("rc2" before "rc10", "1.9" before "1.10",
//   "01" is "1").
struct VersionOrder {
  std::strong_ordering order;
  // Why, in words, e.g. "9 comes before 10: numbers compare as numbers".
  std::string reason;
};

[[nodiscard]] VersionOrder explain_version_order(std::string_view left, std::string_view right);

[[nodiscard]] std::strong_ordering compare_versions(std::string_view left, std::string_view right);

} // namespace ombrel::publish
