#pragma once

#include <ombrel/core/error.hpp>

#include <algorithm>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace ombrel::json::detail {

inline constexpr std::string_view k_eof_value = "EOF while parsing a value";
inline constexpr std::string_view k_eof_string = "EOF while parsing a string";
inline constexpr std::string_view k_invalid_number = "invalid number";

// The reader's position in the input, and the two places a syntax error can
// be reported at: just after the bytes consumed so far, or at a byte that was
// only looked at.
class Cursor {
public:
  explicit Cursor(std::string_view text) : m_text(text) {}

  [[nodiscard]] std::string_view text() const noexcept { return m_text; }
  [[nodiscard]] std::size_t index() const noexcept { return m_index; }
  void set_index(std::size_t index) noexcept { m_index = index; }
  [[nodiscard]] bool at_end() const noexcept { return m_index >= m_text.size(); }
  [[nodiscard]] std::size_t remaining() const noexcept { return m_text.size() - m_index; }

  // Only when !at_end().
  [[nodiscard]] unsigned char peek() const noexcept {
    return static_cast<unsigned char>(m_text[m_index]);
  }
  // The next byte, or 0 at the end; 0 continues no token.
  [[nodiscard]] unsigned char peek_or_null() const noexcept { return at_end() ? 0 : peek(); }
  void advance(std::size_t count = 1) noexcept { m_index += count; }

  // Skips space, tab, line feed and carriage return; false at the end.
  [[nodiscard]] bool skip_whitespace() noexcept {
    while (!at_end()) {
      const unsigned char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        return true;
      }
      ++m_index;
    }
    return false;
  }

  // An error placed after the bytes consumed so far.
  [[nodiscard]] std::unexpected<Error> consumed_error(std::string_view message) const {
    return std::unexpected(error_at(m_index, message));
  }
  // An error placed at the byte that was looked at but not consumed.
  [[nodiscard]] std::unexpected<Error> peek_error(std::string_view message) const {
    return std::unexpected(error_at(std::min(m_index + 1, m_text.size()), message));
  }

private:
  // Lines count from 1; the column is the number of bytes between the last
  // line feed before `index` and `index`.
  [[nodiscard]] Error error_at(std::size_t index, std::string_view message) const {
    const std::string_view before = m_text.substr(0, index);
    const auto line = 1 + std::count(before.begin(), before.end(), '\n');
    const std::size_t last_newline = before.rfind('\n');
    const std::size_t column =
        last_newline == std::string_view::npos ? index : index - last_newline - 1;
    return Error(std::string(message) + " at line " + std::to_string(line) + " column " +
                 std::to_string(column));
  }

  std::string_view m_text;
  std::size_t m_index = 0;
};

} // namespace ombrel::json::detail
