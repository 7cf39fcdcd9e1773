#pragma once

// What kind of failure ended a patcher run, read from the report it writes
// on standard error, so a launcher never matches the report's words itself.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::events {

enum class FailureKind {
  network,     // refused, reset or cut connections, timeouts, 5xx answers: worth a retry
  stalled,     // no byte arrived for the --stall-timeout: worth a retry
  not_found,   // the server has no such channel or blob (404, 410)
  http,        // any other answer the server should not have given
  signature,   // the manifest's signature is missing, untrusted or wrong
  manifest,    // the manifest is not a valid one
  corrupt,     // a download's length or digest is not the manifest's
  disk_full,   // no space, or over quota
  permission,  // refused by the file system: access, ownership, read-only
  locked,      // another run is patching the install
  refused,     // the patcher refused what it was asked to do (pruning beyond an install)
  interrupted, // stopped by a signal
  usage,       // the patcher refused its command line
  other,
};

// The kind's name in the "error" and "retry" events: "network", "not_found",
// "disk_full" and so on.
[[nodiscard]] std::string_view kind_name(FailureKind kind);

// Whether running the patcher again may succeed without anything changing.
[[nodiscard]] bool is_transient(FailureKind kind);

struct Failure {
  FailureKind kind = FailureKind::other;
  // The file or directory the report names, when it names one.
  std::optional<std::string> path;
};

// The kind of the error whose chain of messages (outermost first) the
// patcher reported.
[[nodiscard]] Failure classify_failure(const std::vector<std::string>& chain);

// The chain of messages of the report a run error prints on standard error
// ("Error: ...", then any "Caused by:" list), or nothing when `text` holds
// no such report.
[[nodiscard]] std::optional<std::vector<std::string>> read_report(std::string_view text);

} // namespace ombrel::events
