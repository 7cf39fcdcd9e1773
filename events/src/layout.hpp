/*
 * Each Layout specialization gives one event kind's type name and a tuple of Member entries, each
 * pairing a JSON key with a pointer to the C++ field. each_member() walks that tuple, and the
 * writer, the reader and equality for ombrel-update's kinds all go through it. Message and Unknown
 * have no Layout and are handled by hand with k_type_key, k_message_type and k_line_key. Each
 * table lists its keys in byte order.
 */
#pragma once

// Every event's `type` and members: the one table that json_line() writes
// by and parse_event() reads by, so the two cannot drift apart.

#include <ombrel/events/event.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace ombrel::events {

// Every written line carries its kind's type under this key, and a line whose value here is not a
// string fails to parse.
inline constexpr std::string_view k_type_key = "type";

// The message event's type and its one member, the line: a Message is built
// from its line, not member by member.
inline constexpr std::string_view k_message_type = "message";
inline constexpr std::string_view k_line_key = "line";

// Kind and Value are deduced from the pointer, as in Member{"checked", &Verify::checked}. Value
// must be a type that Members::read has an overload for (std::string, std::uint64_t, bool,
// std::vector<std::string> or std::optional<std::string>), or the reader does not compile.
template <class Kind, class Value>
struct Member {
  std::string_view key;
  Value Kind::*field;
};

// Members in the order they are printed, which is also the order they are
// read in, so the first missing one is the one an error names.
template <class Kind>
struct Layout;

// The keys are the printed names: renaming one here changes both what is written and what the
// reader requires, so lines using the old name fail with a missing member.
template <>
struct Layout<Verify> {
  static constexpr std::string_view type = "verify";
  static constexpr auto members = std::tuple{
      Member{"checked", &Verify::checked},
      Member{"path", &Verify::path},
      Member{"total", &Verify::total},
  };
};

template <>
struct Layout<Manifest> {
  static constexpr std::string_view type = "manifest";
  static constexpr auto members = std::tuple{
      Member{"app_id", &Manifest::app_id},
      Member{"changed_files", &Manifest::changed_files},
      Member{"channel", &Manifest::channel},
      Member{"total_bytes", &Manifest::total_bytes},
      Member{"total_files", &Manifest::total_files},
      Member{"version", &Manifest::version},
  };
};

template <>
struct Layout<FileStart> {
  // sha256 is read as any string; its form is not checked here.
  static constexpr std::string_view type = "file_start";
  static constexpr auto members = std::tuple{
      Member{"path", &FileStart::path},
      Member{"sha256", &FileStart::sha256},
      Member{"size", &FileStart::size},
  };
};

template <>
struct Layout<Progress> {
  static constexpr std::string_view type = "progress";
  static constexpr auto members = std::tuple{
      Member{"file_downloaded", &Progress::file_downloaded},
      Member{"file_size", &Progress::file_size},
      Member{"path", &Progress::path},
      Member{"total_bytes", &Progress::total_bytes},
      Member{"total_downloaded", &Progress::total_downloaded},
  };
};

template <>
struct Layout<FileDone> {
  static constexpr std::string_view type = "file_done";
  static constexpr auto members = std::tuple{
      Member{"path", &FileDone::path},
      Member{"size", &FileDone::size},
      Member{"total_bytes", &FileDone::total_bytes},
      Member{"total_downloaded", &FileDone::total_downloaded},
  };
};

template <>
struct Layout<Complete> {
  static constexpr std::string_view type = "complete";
  static constexpr auto members = std::tuple{
      Member{"changed_files", &Complete::changed_files},
      Member{"channel", &Complete::channel},
      Member{"total_bytes", &Complete::total_bytes},
      Member{"version", &Complete::version},
  };
};

// version is read back from the line, replacing the default k_update_events_version, so a reader
// sees the writer's number.
template <>
struct Layout<UpdateStart> {
  static constexpr std::string_view type = "update_start";
  static constexpr auto members = std::tuple{
      Member{"retries", &UpdateStart::retries},
      Member{"version", &UpdateStart::version},
  };
};

template <>
struct Layout<Attempt> {
  static constexpr std::string_view type = "attempt";
  static constexpr auto members = std::tuple{
      Member{"attempt", &Attempt::attempt},
  };
};

template <>
struct Layout<Resume> {
  static constexpr std::string_view type = "resume";
  static constexpr auto members = std::tuple{
      Member{"offset", &Resume::offset},
      Member{"path", &Resume::path},
      Member{"size", &Resume::size},
  };
};

template <>
struct Layout<Fetched> {
  static constexpr std::string_view type = "fetched";
  static constexpr auto members = std::tuple{
      Member{"done_bytes", &Fetched::done_bytes},
      Member{"fetched_bytes", &Fetched::fetched_bytes},
      Member{"resumed_bytes", &Fetched::resumed_bytes},
      Member{"total_bytes", &Fetched::total_bytes},
  };
};

template <>
struct Layout<Stall> {
  static constexpr std::string_view type = "stall";
  static constexpr auto members = std::tuple{
      Member{"path", &Stall::path},
      Member{"seconds", &Stall::seconds},
  };
};

template <>
struct Layout<StallEnd> {
  static constexpr std::string_view type = "stall_end";
  static constexpr auto members = std::tuple{
      Member{"seconds", &StallEnd::seconds},
  };
};

template <>
struct Layout<Heartbeat> {
  // stage is read as any string; it is not checked against k_heartbeat_stages.
  static constexpr std::string_view type = "heartbeat";
  static constexpr auto members = std::tuple{
      Member{"done_bytes", &Heartbeat::done_bytes},
      Member{"fetched_bytes", &Heartbeat::fetched_bytes},
      Member{"idle_ms", &Heartbeat::idle_ms},
      Member{"stage", &Heartbeat::stage},
      Member{"total_bytes", &Heartbeat::total_bytes},
  };
};

template <>
struct Layout<Retry> {
  // kind is read as any string; it is not checked against the names kind_name() gives.
  static constexpr std::string_view type = "retry";
  static constexpr auto members = std::tuple{
      Member{"attempt", &Retry::attempt},
      Member{"delay_ms", &Retry::delay_ms},
      Member{"kind", &Retry::kind},
      Member{"message", &Retry::message},
  };
};

// `path` is left out of the line when there is none.
template <>
struct Layout<RunError> {
  // The printed type is "error".
  static constexpr std::string_view type = "error";
  static constexpr auto members = std::tuple{
      Member{"causes", &RunError::causes},       Member{"kind", &RunError::kind},
      Member{"message", &RunError::message},     Member{"path", &RunError::path},
      Member{"resumable", &RunError::resumable},
  };
};

template <>
struct Layout<DeltaFile> {
  static constexpr std::string_view type = "delta_file";
  static constexpr auto members = std::tuple{
      Member{"fetched_bytes", &DeltaFile::fetched_bytes},
      Member{"path", &DeltaFile::path},
      Member{"reused_bytes", &DeltaFile::reused_bytes},
  };
};

// Calls `visit(member)` for each member of the kind, in printed order, while
// it returns true; false when one did not.
template <class Kind, class Visit>
bool each_member(Visit&& visit) {
  // The && fold runs left to right and stops at the first false; an empty tuple would give true.
  return std::apply([&](const auto&... member) { return (visit(member) && ...); },
                    Layout<Kind>::members);
}

} // namespace ombrel::events
