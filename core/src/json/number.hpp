#pragma once

#include "cursor.hpp"

#include <ombrel/core/json.hpp>

namespace ombrel::json::detail {

enum class Sign { positive, negative };

// Reads a number whose "-", if any, is already consumed; the cursor stands on
// its first digit (or on whatever stands there instead). Integers that fit
// stay integers; everything else becomes a double, or "number out of range"
// rather than an infinity.
[[nodiscard]] Result<Value> parse_number(Cursor& in, Sign sign);

} // namespace ombrel::json::detail
