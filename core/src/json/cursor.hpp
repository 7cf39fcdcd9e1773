#pragma once

#include <ombrel/core/error.hpp>

#include <algorithm>
#include <cstddef>
#include <expected>
#include <span>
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
  // Hands bytes the reader has moved past back to the system; they may read
  // as zeros afterwards. Passed in, so that reading JSON needs no system call.
  using Release = void (*)(std::span<std::byte> bytes) noexcept;

  explicit Cursor(std::string_view text) : m_text(text) {}
  // A text that the reader may hand back to the system as it moves on.
  Cursor(std::span<std::byte> text, Release release)
      : m_text(reinterpret_cast<const char*>(text.data()), text.size()), m_releasable(text),
        m_release(release) {}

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

  // Hands the pages of a releasable text that lie wholly before the current
  // position back to the system, once enough have gathered; their line
  // feeds are counted first, so error positions stay right. Only between
  // tokens: nothing before the position is read again, except by errors.
  void release_consumed() noexcept {
    if (m_releasable.empty() || m_index - m_released < k_release_step) {
      return;
    }
    const std::string_view passed = m_text.substr(m_released, m_index - m_released);
    m_newlines_released += std::count(passed.begin(), passed.end(), '\n');
    if (const std::size_t last = passed.rfind('\n'); last != std::string_view::npos) {
      m_last_newline_released = m_released + last;
    }
    m_release(m_releasable.subspan(m_released, m_index - m_released));
    m_released = m_index;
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
    // Released text reads as zeros; its line feeds were counted before.
    const std::string_view before = m_text.substr(m_released, index - m_released);
    const auto line = 1 + m_newlines_released + std::count(before.begin(), before.end(), '\n');
    const std::size_t last_in_before = before.rfind('\n');
    const std::size_t last_newline = last_in_before == std::string_view::npos
                                         ? m_last_newline_released
                                         : m_released + last_in_before;
    const std::size_t column =
        last_newline == std::string_view::npos ? index : index - last_newline - 1;
    return Error(std::string(message) + " at line " + std::to_string(line) + " column " +
                 std::to_string(column));
  }

  // Text is released in steps of at least this many bytes.
  static constexpr std::size_t k_release_step = 1024 * 1024;

  std::string_view m_text;
  std::size_t m_index = 0;
  std::span<std::byte> m_releasable;
  Release m_release = nullptr;
  // Bytes before this offset may have been released.
  std::size_t m_released = 0;
  std::ptrdiff_t m_newlines_released = 0;
  std::size_t m_last_newline_released = std::string_view::npos;
};

} // namespace ombrel::json::detail
