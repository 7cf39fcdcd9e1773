/*
 * Splits a byte stream into newline-ended lines and parses each queued line into an event on
 * request. Bytes after the last newline wait in m_pending until a later feed completes them:
 * feeding "ab\ncd" queues "ab" and keeps "cd".
 */
#include <ombrel/update/events.hpp>

namespace ombrel::events {

void EventReader::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    if (end == std::string_view::npos) {
      m_pending += bytes;
      return;
    }
    m_pending += bytes.substr(0, end);
    m_lines.push_back(std::move(m_pending));
    // A moved-from string is valid but unspecified, so it is cleared before the next line collects
    // into it.
    m_pending.clear();
    bytes.remove_prefix(end + 1);
  }
}

std::optional<std::string> EventReader::next_line() {
  if (m_lines.empty()) {
    return std::nullopt;
  }
  std::string line = std::move(m_lines.front());
  m_lines.pop_front();
  return line;
}

std::optional<Result<Event>> EventReader::next() {
  const std::optional<std::string> line = next_line();
  if (!line) {
    return std::nullopt;
  }
  return parse_event(*line);
}

} // namespace ombrel::events
