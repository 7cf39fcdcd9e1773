#pragma once

// The events `ombrel-update --json-progress` prints around the patcher's own.
// Their types are ones the patcher never prints, so a reader that only
// knows the patcher's skips them, and the patcher's lines stay an unchanged,
// in-order part of the stream.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::events {

// The `version` of "update_start": raised when an event or member is added,
// so a launcher can tell that it is reading a newer set than it knows.
inline constexpr std::uint64_t k_update_events_version = 2;

// The first line of every run: nothing else comes before it.
struct UpdateStart {
  // How many attempts in a row without progress end the run; 0 when a failed
  // attempt is never repeated.
  std::uint64_t retries = 0;
  std::uint64_t version = k_update_events_version;
};

// One run of the patcher begins; `attempt` counts from 1. Every attempt
// repeats the patcher's "verify" and "manifest" events.
struct Attempt {
  std::uint64_t attempt = 0;
};

// A changed file continues from bytes already on disk: `offset` of its
// `size` bytes are not fetched again.
struct Resume {
  std::uint64_t offset = 0;
  std::string path;
  std::uint64_t size = 0;
};

// The run's totals across attempts, neither of which ever goes backwards:
// `done_bytes` of `total_bytes` are on disk, `fetched_bytes` of them came
// over the network in this run and `resumed_bytes` were already there.
// After the "manifest" event, every "resume" and every "file_done", and at
// the end of every attempt.
struct Fetched {
  std::uint64_t done_bytes = 0;
  std::uint64_t fetched_bytes = 0;
  std::uint64_t resumed_bytes = 0;
  std::uint64_t total_bytes = 0;
};

// No byte has arrived for `seconds`; `path` is the file waited on, empty
// while the manifest is.
struct Stall {
  std::string path;
  std::uint64_t seconds = 0;
};

// Bytes arrive again after a "stall" of `seconds`.
struct StallEnd {
  std::uint64_t seconds = 0;
};

// Once a second while the update runs, between other lines and never inside
// one, so that a launcher's watchdog needs no clock of its own: `idle_ms` is
// how long since the patcher last showed progress (a byte received, a line
// printed, or its start), `stage` what it is doing meanwhile (a name of
// k_heartbeat_stages), and the byte counts are those of "fetched" at this
// moment, the current file's bytes included.
struct Heartbeat {
  std::uint64_t done_bytes = 0;
  std::uint64_t fetched_bytes = 0;
  std::uint64_t idle_ms = 0;
  std::string stage;
  std::uint64_t total_bytes = 0;
};

// What a "heartbeat" may say the update is doing: waiting for the manifest,
// comparing files on disk with it, downloading a file, checking one and
// putting it in place, pruning, finishing after the "complete" event,
// waiting out the delay before a retry, or building changed files from the
// installed ones before the first attempt.
inline constexpr std::array<std::string_view, 8> k_heartbeat_stages = {
    "fetching_manifest", "checking", "downloading", "verifying",
    "pruning",           "complete", "retry_wait",  "delta",
};

// Attempt `attempt` failed as `kind` (a name of failure.hpp) and the patcher
// runs again after `delay_ms`, resuming where it stopped.
struct Retry {
  std::uint64_t attempt = 0;
  std::uint64_t delay_ms = 0;
  std::string kind;
  std::string message;
};

// The run failed; printed once, last. `message` and `causes` are the
// report's chain, outermost first; `path` names the file concerned when
// there is one; `resumable` is whether the next run continues a download
// from bytes this one left.
struct RunError {
  std::vector<std::string> causes;
  std::string kind;
  std::string message;
  std::optional<std::string> path;
  bool resumable = false;
};

// ombrel-update's delta step built a changed file's part file before the
// patcher ran: `reused_bytes` came from the installed file, `fetched_bytes`
// from the server (the file's chunk index included). The patcher then
// installs that part without a request.
struct DeltaFile {
  std::uint64_t fetched_bytes = 0;
  std::string path;
  std::uint64_t reused_bytes = 0;
};

} // namespace ombrel::events
