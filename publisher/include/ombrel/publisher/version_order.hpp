#pragma once

#include <compare>
#include <string_view>

namespace ombrel::publish {

// The order in which a channel's versions must rise. Both labels are split at
// "."; parts are compared from the left, two parts of decimal digits as
// numbers ("1.10" after "1.9", "01" equal to "1"), any other pair by their
// bytes ("1.0-rc1" after "1.0-beta"); when all shared parts are equal, the
// label with more parts is the newer ("1.0.1" after "1.0").
[[nodiscard]] std::strong_ordering compare_versions(std::string_view left, std::string_view right);

} // namespace ombrel::publish
