/*
 * Runs the delta step before the patcher. It builds a DeltaObserver whose callbacks report each
 * finished file in one of four ways, picked by --json-progress and by whether standard output is a
 * terminal that takes control sequences. Warnings always go to standard error with a prefix, made
 * terminal-safe only when standard error is a terminal. Every finished file is first told to
 * `built`, then shown. The step waits on a silent server for the shorter of 30 seconds and any
 * --stall-timeout.
 */
#include "delta_stage.hpp"

#include "output.hpp"

#include <ombrel/delta_client/delta_step.hpp>
#include <ombrel/events/event.hpp>
#include <ombrel/events/write.hpp>
#include <ombrel/tool/format.hpp>
#include <ombrel/tool/terminal.hpp>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace ombrel::update {
namespace {

constexpr std::string_view k_warning_prefix = "ombrel-update: warning: ";
// The delta step only saves work: a silent server is given up on after this
// long (or the stall timeout, when shorter), and the patcher takes over.
constexpr std::chrono::seconds k_delta_stall_timeout{30};
// Clears the terminal's line from the cursor on.
constexpr std::string_view k_clear_line = "\r\x1b[K";

// An unset variable gives no key; a set one is passed on as it stands.
std::optional<std::string> environment_key() {
  const char* value = std::getenv("OMBREL_MANIFEST_PUBLIC_KEY");
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

std::string done_line(std::string_view path, std::uint64_t reused, std::uint64_t fetched) {
  return "delta    " + std::string(path) + " (" + tool::format_bytes(reused) + " reused, " +
         tool::format_bytes(fetched) + " fetched)";
}

} // namespace

delta_client::DeltaSummary run_delta_stage(const UpdateArgs& args, std::function<bool()> keep_going,
                                           const FileBuilt& built) {
  // With --no-delta nothing is contacted and an empty summary comes back; keep_going is never
  // asked.
  if (args.delta == Delta::off) {
    return {};
  }
  // With --json-progress, standard output counts as no terminal even when it is one, so the JSON
  // branch below wins.
  const bool terminal = ::isatty(STDOUT_FILENO) == 1 && !args.json_progress;
  const bool errors_on_terminal = ::isatty(STDERR_FILENO) == 1;
  delta_client::DeltaObserver observer;
  observer.keep_going = std::move(keep_going);
  observer.warning = [&](const std::string& text) {
    const std::string shown = errors_on_terminal ? tool::terminal_safe(text) : text;
    [[maybe_unused]] const bool written =
        write_line(STDERR_FILENO, std::string(k_warning_prefix) + shown);
  };
  if (args.json_progress) {
    observer.file_done = [](std::string_view path, std::uint64_t reused, std::uint64_t fetched) {
      [[maybe_unused]] const bool written =
          write_all(STDOUT_FILENO, events::json_line(events::DeltaFile{.fetched_bytes = fetched,
                                                                       .path = std::string(path),
                                                                       .reused_bytes = reused}));
    };
  } else if (terminal && !tool::takes_control_sequences()) {
    // A line cannot be drawn over here: only the file's line, once done.
    observer.file_done = [](std::string_view path, std::uint64_t reused, std::uint64_t fetched) {
      [[maybe_unused]] const bool written =
          write_line(STDOUT_FILENO, done_line(tool::terminal_safe(path), reused, fetched));
    };
  } else if (terminal) {
    // The stage on the status line's place, then the file's line above it.
    observer.file_started = [](std::string_view path) {
      // Written from the line's start with the rest cleared, and without a line feed, so the done
      // line that follows overwrites it.
      [[maybe_unused]] const bool written = write_all(
          STDOUT_FILENO, std::string(k_clear_line) + "delta " + tool::terminal_safe(path));
    };
    observer.file_done = [](std::string_view path, std::uint64_t reused, std::uint64_t fetched) {
      [[maybe_unused]] const bool written =
          write_line(STDOUT_FILENO, std::string(k_clear_line) +
                                        done_line(tool::terminal_safe(path), reused, fetched));
    };
  } else {
    // Standard output stays exactly the patcher's.
    observer.file_done = [](std::string_view path, std::uint64_t reused, std::uint64_t fetched) {
      [[maybe_unused]] const bool written =
          write_line(STDERR_FILENO, "ombrel-update: " + done_line(path, reused, fetched));
    };
  }
  // Whichever display was picked is wrapped so `built` always hears of the file first; `built` is
  // held by reference.
  observer.file_done = [shown = std::move(observer.file_done), &built](
                           std::string_view path, std::uint64_t reused, std::uint64_t fetched) {
    built(path, reused, fetched);
    if (shown) {
      shown(path, reused, fetched);
    }
  };
  // The step's stall limit: --stall-timeout 10 gives 10 seconds, while 60 or no timeout at all
  // gives 30.
  return delta_client::run_delta_step(
      args.patcher_arguments, environment_key(),
      std::min(k_delta_stall_timeout, args.stall_timeout.value_or(k_delta_stall_timeout)),
      observer);
}

} // namespace ombrel::update
