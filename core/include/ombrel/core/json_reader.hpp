#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/core/json.hpp>

#include <cstddef>
#include <span>

namespace ombrel::json {

// Reads exactly one JSON value (RFC 8259) surrounded only by space, tab, line
// feed and carriage return. Nesting is limited to 127 levels; of two members
// with one name the later wins. A syntax error is one link reading
// "{message} at line {line} column {column}".
[[nodiscard]] Result<Value> parse(std::span<const std::byte> text);

// How a value is named in "invalid type: {found}, expected ..." messages:
// null, boolean `true`, integer `5`, floating point `10.0`, string "x",
// sequence, map.
[[nodiscard]] std::string describe(const Value& value);

} // namespace ombrel::json
