/*
 * Keeps the first and last m_each bytes of a growing text and counts the bytes in between, so
 * text() can show both ends with a note of how many bytes were dropped.
 */
#include <ombrel/update/head_and_tail.hpp>

#include <algorithm>

namespace ombrel::update {

void HeadAndTail::append(std::string_view bytes) {
  const std::size_t to_head = std::min(bytes.size(), m_each - m_head.size());
  m_head += bytes.substr(0, to_head);
  bytes.remove_prefix(to_head);
  if (bytes.size() >= m_each) {
    // Nothing held in the tail can be among the last bytes any more.
    m_left_out += m_tail.size() + (bytes.size() - m_each);
    m_tail.assign(bytes.substr(bytes.size() - m_each));
    return;
  }
  m_tail += bytes;
  // The tail may grow to twice m_each before it is cut back to m_each, so the trim runs about once
  // per m_each bytes; with m_each 4, a 9-byte tail drops 5 bytes. text() leaves out any excess
  // past m_each when read.
  if (m_tail.size() > 2 * m_each) {
    const std::size_t dropped = m_tail.size() - m_each;
    m_left_out += dropped;
    m_tail.erase(0, dropped);
  }
}

std::string HeadAndTail::text() const {
  const std::size_t tail_kept = std::min(m_tail.size(), m_each);
  const std::uint64_t left_out = m_left_out + (m_tail.size() - tail_kept);
  std::string text = m_head;
  if (left_out > 0) {
    text += "\n[ombrel-update: " + std::to_string(left_out) + (left_out == 1 ? " byte" : " bytes") +
            " of the patcher's standard error left out]\n";
  }
  text += std::string_view(m_tail).substr(m_tail.size() - tail_kept);
  return text;
}

} // namespace ombrel::update
