#pragma once

// The events that `ombrel-patcher --json-progress` prints, one JSON object a
// line, as typed values. A launcher feeds the patcher's standard output to an
// EventReader and handles each Event it yields; nothing here starts processes
// or prints.

#include <ombrel/core/error.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ombrel::events {

// A line the patcher prints in text mode, word for word ("download big.pak",
// "warning: manifest is unsigned", "patched 'live' to ...").
struct Message {
  std::string line;

  friend bool operator==(const Message&, const Message&) = default;
};

// One manifest entry is about to be checked on disk; `checked` counts from 1.
struct Verify {
  std::uint64_t checked = 0;
  std::string path;
  std::uint64_t total = 0;

  friend bool operator==(const Verify&, const Verify&) = default;
};

// Planning is over: `changed_files` files of `total_bytes` bytes will be
// downloaded out of `total_files` entries.
struct Manifest {
  std::string app_id;
  std::uint64_t changed_files = 0;
  std::string channel;
  std::uint64_t total_bytes = 0;
  std::uint64_t total_files = 0;
  std::string version;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// A changed file's download begins.
struct FileStart {
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;

  friend bool operator==(const FileStart&, const FileStart&) = default;
};

// Bytes of the current file are on disk. The first event of a resumed file
// may jump by everything an earlier run left in its part file.
struct Progress {
  std::uint64_t file_downloaded = 0;
  std::uint64_t file_size = 0;
  std::string path;
  std::uint64_t total_bytes = 0;
  std::uint64_t total_downloaded = 0;

  friend bool operator==(const Progress&, const Progress&) = default;
};

// A changed file is verified and in place.
struct FileDone {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t total_downloaded = 0;

  friend bool operator==(const FileDone&, const FileDone&) = default;
};

// The run succeeded; the state file is written.
struct Complete {
  std::uint64_t changed_files = 0;
  std::string channel;
  std::uint64_t total_bytes = 0;
  std::string version;

  friend bool operator==(const Complete&, const Complete&) = default;
};

// An event of a type this reader does not know, kept so that a launcher
// built today keeps working with a newer patcher.
struct Unknown {
  std::string type;

  friend bool operator==(const Unknown&, const Unknown&) = default;
};

using Event =
    std::variant<Message, Verify, Manifest, FileStart, Progress, FileDone, Complete, Unknown>;

// One event line, without its "\n". Members the event does not define are
// ignored; a missing member or one of the wrong JSON type is an error naming
// the event and the member.
[[nodiscard]] Result<Event> parse_event(std::string_view line);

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

  // Takes bytes as read from the pipe. Fails as soon as the line being cut
  // grows past the longest allowed, so a stream without line feeds never
  // takes more memory than that; from then on it takes nothing more.
  [[nodiscard]] Status feed(std::string_view bytes);

  // The next complete line as an event, or nothing until more bytes arrive.
  // A malformed line is an error and the reader moves on past it.
  [[nodiscard]] std::optional<Result<Event>> next();

  // The next complete line as printed, without its "\n", for a reader that
  // passes lines on as well as reading them (then parse_event it).
  [[nodiscard]] std::optional<std::string> next_line();

  // True when bytes without their "\n" are held back: at the end of the
  // stream, a line the patcher did not finish.
  [[nodiscard]] bool has_partial_line() const noexcept { return !m_pending.empty(); }

private:
  [[nodiscard]] Error too_long() const;

  std::size_t m_longest_line;
  bool m_refused = false;
  std::string m_pending;
  std::deque<std::string> m_lines;
};

} // namespace ombrel::events
