#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ombrel::update {

// Keeps the first and the last `each` bytes of the patcher's standard error,
// however much it writes: a report worth reading is short, its start and
// end say the most, and a patcher gone wrong must not take all our memory.
class HeadAndTail {
public:
  explicit HeadAndTail(std::size_t each) : m_each(each) {}

  void append(std::string_view bytes);

  // The bytes kept; where some were left out, a line in their place says
  // how many.
  [[nodiscard]] std::string text() const;

  // Bytes held now: never more than three times `each`.
  [[nodiscard]] std::size_t held() const noexcept { return m_head.size() + m_tail.size(); }

private:
  std::size_t m_each;
  std::string m_head;
  // The latest bytes, up to twice `each`, cut back to `each` when full so
  // that appending costs no more than copying what arrived.
  std::string m_tail;
  std::uint64_t m_left_out = 0;
};

} // namespace ombrel::update
