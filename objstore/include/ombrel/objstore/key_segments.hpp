#pragma once

#include <string_view>

namespace ombrel::objstore {

// True when a "/"-separated key or prefix holds an empty, "." or ".."
// segment. A store keeps such keys as they are, but an HTTP client resolves
// the dots in the address it sends: the request would reach another object,
// perhaps outside the prefix.
[[nodiscard]] bool has_dot_or_empty_segment(std::string_view path);

} // namespace ombrel::objstore
