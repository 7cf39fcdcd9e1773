/*
 * EventReader splits fed bytes at '\n'. A partial line waits in m_pending, and whole lines queue
 * in m_lines for next_line() or next(), which parses one. A line longer than m_longest_line
 * refuses the reader for good.
 */
#include <ombrel/events/read.hpp>

namespace ombrel::events {

ReadError EventReader::too_long() const {
  return ReadError{{"an event line is longer than " + std::to_string(m_longest_line) + " bytes"}};
}

std::optional<ReadError> EventReader::feed(std::string_view bytes) {
  if (m_refused) {
    return too_long();
  }
  while (!bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    // m_pending never exceeds m_longest_line, so this subtraction cannot wrap; the '\n' is not
    // counted.
    if (piece.size() > m_longest_line - m_pending.size()) {
      m_refused = true;
      m_pending.clear();
      return too_long();
    }
    m_pending += piece;
    if (end == std::string_view::npos) {
      return std::nullopt;
    }
    m_lines.push_back(std::move(m_pending));
    m_pending.clear();
    bytes.remove_prefix(end + 1);
  }
  return std::nullopt;
}

std::optional<std::string> EventReader::next_line() {
  if (m_lines.empty()) {
    return std::nullopt;
  }
  std::string line = std::move(m_lines.front());
  m_lines.pop_front();
  return line;
}

std::optional<ParsedLine> EventReader::next() {
  const std::optional<std::string> line = next_line();
  if (!line) {
    return std::nullopt;
  }
  return parse_event(*line);
}

} // namespace ombrel::events
