#pragma once

// The events that `ombrel-patcher --json-progress` prints, one JSON object a
// line, as typed values. The patcher's reporter writes them with json_line()
// (write.hpp); a launcher reads them with an EventReader (read.hpp).

#include <ombrel/events/message.hpp>
#include <ombrel/events/update_event.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

namespace ombrel::events {

// A line the patcher prints in text mode, word for word ("download big.pak",
// "warning: manifest is unsigned", "patched 'live' to ..."), with the fact it
// carries. Built from either, the two always agree.
class Message {
public:
  // The fact is read from the line: none for a line this library does not write.
  explicit Message(std::string line);
  explicit Message(const MessageFact& fact);

  [[nodiscard]] const std::string& line() const noexcept { return m_line; }
  [[nodiscard]] const std::optional<MessageFact>& fact() const noexcept { return m_fact; }
  // The fact when it is a `Fact`, as std::get_if.
  template <class Fact>
  [[nodiscard]] const Fact* fact_if() const noexcept {
    return m_fact ? std::get_if<Fact>(&*m_fact) : nullptr;
  }

private:
  std::string m_line;
  std::optional<MessageFact> m_fact;
};

// One manifest entry is about to be checked on disk; `checked` counts from 1.
struct Verify {
  std::uint64_t checked = 0;
  std::string path;
  std::uint64_t total = 0;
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
};

// A changed file's download begins.
struct FileStart {
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;
};

// Bytes of the current file are on disk. The first event of a resumed file
// may jump by everything an earlier run left in its part file.
struct Progress {
  std::uint64_t file_downloaded = 0;
  std::uint64_t file_size = 0;
  std::string path;
  std::uint64_t total_bytes = 0;
  std::uint64_t total_downloaded = 0;
};

// A changed file is verified and in place.
struct FileDone {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t total_bytes = 0;
  std::uint64_t total_downloaded = 0;
};

// The run succeeded; the state file is written.
struct Complete {
  std::uint64_t changed_files = 0;
  std::string channel;
  std::uint64_t total_bytes = 0;
  std::string version;
};

// An event of a type this reader does not know, kept so that a launcher
// built today keeps working with a newer patcher.
struct Unknown {
  std::string type;
};

// The patcher's events, then ombrel-update's, then any other.
using Event = std::variant<Message, Verify, Manifest, FileStart, Progress, FileDone, Complete,
                           UpdateStart, Attempt, Resume, Fetched, Stall, StallEnd, Heartbeat, Retry,
                           RunError, DeltaFile, Unknown>;

// The patcher prints the first this many kinds of Event, ombrel-update the
// ones after them.
inline constexpr std::size_t k_patcher_event_kinds = 7;
static_assert(
    std::is_same_v<std::variant_alternative_t<k_patcher_event_kinds, Event>, UpdateStart>);

// The patcher reads a download's body at most this many bytes at a time, so a
// "progress" event that follows a read adds at most this to `file_downloaded`.
inline constexpr std::uint64_t k_largest_read = 131072;

// Whether the first "progress" event of a file reports what an earlier run
// left in its part file rather than a read: it jumps further than one read
// can. A resumed part of no more than one read looks like a read.
[[nodiscard]] bool reports_earlier_run(const Progress& first_of_file);

// Equal when every member is; messages when their lines are.
bool operator==(const Message& a, const Message& b);
bool operator==(const Verify& a, const Verify& b);
bool operator==(const Manifest& a, const Manifest& b);
bool operator==(const FileStart& a, const FileStart& b);
bool operator==(const Progress& a, const Progress& b);
bool operator==(const FileDone& a, const FileDone& b);
bool operator==(const Complete& a, const Complete& b);
bool operator==(const UpdateStart& a, const UpdateStart& b);
bool operator==(const Attempt& a, const Attempt& b);
bool operator==(const Resume& a, const Resume& b);
bool operator==(const Fetched& a, const Fetched& b);
bool operator==(const Stall& a, const Stall& b);
bool operator==(const StallEnd& a, const StallEnd& b);
bool operator==(const Heartbeat& a, const Heartbeat& b);
bool operator==(const Retry& a, const Retry& b);
bool operator==(const RunError& a, const RunError& b);
bool operator==(const DeltaFile& a, const DeltaFile& b);
bool operator==(const Unknown& a, const Unknown& b);

} // namespace ombrel::events
