/*
 * Turns scalars pulled from the manifest text into record fields, or into a Misfit whose message
 * names the value found and what was wanted. read_scalar_or_shape supplies the value, and each
 * read_* then checks its kind and range. A wrong JSON kind yields an "invalid type" message, and a
 * right kind out of range yields an "invalid value" one.
 */
#include "record_reader.hpp"

#include <ombrel/core/json_reader.hpp>

#include <limits>

namespace ombrel::detail {
namespace {

std::unexpected<Misfit> invalid_value(const json::Value& found, std::string_view expected) {
  return misfit("invalid value: " + json::describe(found) + ", expected " + std::string(expected));
}

} // namespace

std::unexpected<Misfit> misfit(std::string message) {
  return std::unexpected(Misfit{Error(std::move(message))});
}

std::unexpected<Misfit> invalid_type(const json::Value& found, std::string_view expected) {
  return misfit("invalid type: " + json::describe(found) + ", expected " + std::string(expected));
}

// Peeking first lets an array or object be skipped whole, so the reader ends up past the value
// just as it does after reading a scalar.
Result<json::Value> read_scalar_or_shape(Pull& in) {
  const Kind kind = OMBREL_TRY(in.peek_value());
  if (kind == Kind::scalar) {
    return in.scalar();
  }
  OMBREL_TRY(in.skip_value());
  return kind == Kind::array ? json::Value(json::Array{}) : json::Value(json::Object{});
}

// Non-negative integers are read as uint64_t and negative ones as int64_t,
// so an int64_t here is always out of range. Doubles (fractions, exponents,
// integers beyond 64 bits) are of the wrong type altogether.
Fitted<std::uint32_t> read_u32(const json::Value& value) {
  if (const auto* n = value.get_if<std::uint64_t>()) {
    // Example: 4294967296 arrives as uint64_t, exceeds 4294967295, and is reported as an invalid
    // value rather than a wrong type.
    if (*n > std::numeric_limits<std::uint32_t>::max()) {
      return invalid_value(value, "u32");
    }
    return static_cast<std::uint32_t>(*n);
  }
  if (value.get_if<std::int64_t>() != nullptr) {
    return invalid_value(value, "u32");
  }
  return invalid_type(value, "u32");
}

Fitted<std::uint64_t> read_u64(const json::Value& value) {
  if (const auto* n = value.get_if<std::uint64_t>()) {
    return *n;
  }
  if (value.get_if<std::int64_t>() != nullptr) {
    return invalid_value(value, "u64");
  }
  return invalid_type(value, "u64");
}

Fitted<std::string> read_string(json::Value&& value) {
  // The text is moved out of the variant rather than copied, so the caller's value is consumed.
  if (auto* text = std::get_if<std::string>(&value.data)) {
    return std::move(*text);
  }
  return invalid_type(value, "a string");
}

Fitted<bool> read_bool(const json::Value& value) {
  if (const auto* b = value.get_if<bool>()) {
    return *b;
  }
  return invalid_type(value, "a boolean");
}

} // namespace ombrel::detail
