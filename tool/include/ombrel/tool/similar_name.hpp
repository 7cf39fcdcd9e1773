#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace ombrel::tool {

// The index of the candidate most like a mistyped `word`, for a "did you
// mean" hint, when one is close enough to be what was meant. Texts are
// compared by character as given (invalid UTF-8 read as U+FFFD); on equal
// likeness the later candidate wins.
[[nodiscard]] std::optional<std::size_t> most_similar(std::string_view word,
                                                      std::span<const std::string_view> candidates);

} // namespace ombrel::tool
