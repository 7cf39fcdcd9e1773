#pragma once

#include "child_process.hpp"
#include "heartbeat.hpp"
#include "signal_pipe.hpp"
#include "view.hpp"

#include <ombrel/events/failure.hpp>
#include <ombrel/update/cli.hpp>
#include <ombrel/update/tracker.hpp>

#include <optional>
#include <string>
#include <vector>

namespace ombrel::update {

// How one run of the patcher ended, and what ombrel-update makes of it.
struct AttemptEnd {
  enum class How {
    succeeded,
    failed,
    // The patcher refused a command line holding the --json-progress we
    // added: it did nothing, and its report names an option the user never
    // typed.
    rejected,
    // Standard output refused a write; what to say of it is said.
    output_lost,
  };
  How how = How::failed;
  // The exit status the run ends with, unless it is tried again.
  int status = 1;
  events::Failure failure;
  // The failure's messages, outermost first.
  std::vector<std::string> chain;
  // The download under way left bytes a next run continues from.
  bool resumable = false;
  // ombrel-update's own words on how the attempt ended, for standard error
  // when it is not tried again.
  std::string closing;
};

// Which attempt of the update this is: the first also looks at free space.
enum class AttemptOrder { first, later };

// What one attempt is watched and shown with, for all of the update.
struct Watchers {
  View& view;
  RunTracker& tracker;
  // Nothing when the attempt's lines are to be passed on alone.
  HeartbeatClock* heartbeats = nullptr;
};

// Runs one attempt of the patcher that `child` is, from its start to its
// end, showing its lines through the view and counting in the tracker; the
// patcher's standard error is relayed once it has ended.
[[nodiscard]] AttemptEnd run_attempt(const UpdateArgs& args, AttemptOrder order, ChildProcess child,
                                     SignalPipe& signals, Watchers watchers);

// The stall notice comes before the timeout ends the run, never after.
[[nodiscard]] std::chrono::seconds stall_notice_after(const UpdateArgs& args);

} // namespace ombrel::update
