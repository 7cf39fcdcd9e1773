#pragma once

// Reading the patcher's standard output back into events. Nothing here
// starts processes, prints or keeps time.

#include <ombrel/events/event.hpp>

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ombrel::events {

// Why bytes are not an event: messages from the outermost to the cause,
// e.g. {"read event line", "EOF while parsing a value at line 1 column 0"}.
struct ReadError {
  std::vector<std::string> chain;
};

using ParsedLine = std::variant<Event, ReadError>;

// One event line, without its "\n". Members the event does not define are
// ignored; a missing member or one of the wrong JSON type is an error naming
// the event and the member.
[[nodiscard]] ParsedLine parse_event(std::string_view line);

// The longest event line an EventReader takes by default: far more than any
// event of a real patcher, which are short whatever the install holds.
inline constexpr std::size_t k_longest_event_line = std::size_t{1024} * 1024;

// Cuts the patcher's standard output into lines as its bytes arrive, in
// pieces of any size, and parses each complete line.
class EventReader {
public:
  // Lines longer than `longest_line` bytes (without their "\n") are refused.
  explicit EventReader(std::size_t longest_line = k_longest_event_line)
      : m_longest_line(longest_line) {}

  // Takes bytes as read from the pipe; the error when they are refused. It
  // refuses as soon as the line being cut grows past the longest allowed, so
  // a stream without line feeds never takes more memory than that; from then
  // on it takes nothing more.
  [[nodiscard]] std::optional<ReadError> feed(std::string_view bytes);

  // The next complete line as an event, or nothing until more bytes arrive.
  // A malformed line is an error and the reader moves on past it.
  [[nodiscard]] std::optional<ParsedLine> next();

  // The next complete line as printed, without its "\n", for a reader that
  // passes lines on as well as reading them (then parse_event it).
  [[nodiscard]] std::optional<std::string> next_line();

  // True when bytes without their "\n" are held back: at the end of the
  // stream, a line the patcher did not finish.
  [[nodiscard]] bool has_partial_line() const noexcept { return !m_pending.empty(); }

private:
  [[nodiscard]] ReadError too_long() const;

  std::size_t m_longest_line;
  bool m_refused = false;
  std::string m_pending;
  std::deque<std::string> m_lines;
};

} // namespace ombrel::events
