#pragma once

#include "cursor.hpp"

#include <string>

namespace ombrel::json::detail {

// Reads the rest of a string whose opening quote is already consumed, up to
// and including the closing quote. The result is valid UTF-8.
[[nodiscard]] Result<std::string> parse_string(Cursor& in);

} // namespace ombrel::json::detail
