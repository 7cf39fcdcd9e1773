#pragma once

#include "cursor.hpp"

#include <ombrel/core/error.hpp>
#include <ombrel/core/json.hpp>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace ombrel::json::detail {

enum class Kind { scalar, array, object };

// The syntax of one JSON text, read value by value at the caller's pace, so a
// caller can build what it needs from the text without a tree of it. Every
// syntax error, its message and its position come from here, whoever reads.
class Pull {
public:
  explicit Pull(std::span<const std::byte> text)
      : m_in(std::string_view(reinterpret_cast<const char*>(text.data()), text.size())) {}
  // Reads a text that is not needed afterwards, handing its memory back to
  // the system through `release` as reading moves past it (it reads as zeros
  // from then on).
  Pull(std::span<std::byte> text, Cursor::Release release) : m_in(text, release) {}

  // Skips whitespace and tells what the value there is, consuming nothing.
  [[nodiscard]] Result<Kind> peek_value();
  // Reads a literal, number or string (peek_value said Kind::scalar).
  [[nodiscard]] Result<Value> scalar();
  // Opens the array or object that peek_value found, counting it against the
  // nesting limit of 127 levels.
  [[nodiscard]] Status enter();
  // In an array: true when an element follows (its "," consumed), false once
  // the closing "]" is consumed.
  [[nodiscard]] Result<bool> next_element();
  // In an object: the next member's name with its ":" consumed, or none once
  // the closing "}" is consumed.
  [[nodiscard]] Result<std::optional<std::string>> next_member();
  // Reads one whole value and drops it.
  [[nodiscard]] Status skip_value();
  // Only whitespace may follow the value.
  [[nodiscard]] Status finish();

private:
  static constexpr std::size_t k_max_depth = 127;

  [[nodiscard]] Result<Value> literal(std::string_view word, Value result);
  // Whether the innermost open container has had no element yet; clears it.
  bool take_first() noexcept;

  Cursor m_in;
  std::size_t m_depth = 0;
  std::array<bool, k_max_depth> m_first{};
};

} // namespace ombrel::json::detail
