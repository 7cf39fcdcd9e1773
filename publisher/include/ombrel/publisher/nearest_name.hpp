#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::publish {

// The candidate closest to a mistyped `word` by edit distance (insertions,
// deletions, substitutions and swaps of neighbours), when it is close enough
// to be what was meant: at most a third of the word's length, and at least 2.
[[nodiscard]] std::optional<std::string> nearest_name(std::string_view word,
                                                      const std::vector<std::string>& candidates);

} // namespace ombrel::publish
