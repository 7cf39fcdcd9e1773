/*
 * Builds heartbeat events from a RunTracker's byte totals, idle time and stage, and paces them.
 * due() gives a beat only once now reaches m_due, while beat() always gives one; either way m_due
 * moves a period past now.
 */
#include "heartbeat.hpp"

namespace ombrel::update {
namespace {

std::string_view stage_name(Stage stage, Between between) {
  const auto& names = events::k_heartbeat_stages;
  // Waiting between retries and building delta parts override the tracker's own stage in the
  // reported name.
  if (between == Between::retries) {
    return names[6];
  }
  if (between == Between::delta_step) {
    return names[7];
  }
  switch (stage) {
  case Stage::fetching_manifest:
    return names[0];
  case Stage::checking:
    return names[1];
  case Stage::downloading:
    return names[2];
  case Stage::verifying:
    return names[3];
  case Stage::pruning:
    return names[4];
  case Stage::complete:
    return names[5];
  }
  // Reached only for a Stage value outside the listed cases; it falls back to the first name.
  return names[0];
}

} // namespace

std::optional<events::Heartbeat> HeartbeatClock::due(const RunTracker& tracker, Between between,
                                                     Clock::time_point now) {
  if (now < m_due) {
    return std::nullopt;
  }
  return beat(tracker, between, now);
}

events::Heartbeat HeartbeatClock::beat(const RunTracker& tracker, Between between,
                                       Clock::time_point now) {
  m_due = now + k_heartbeat_period;
  const events::Fetched totals = tracker.totals();
  const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(tracker.idle_for(now));
  return events::Heartbeat{.done_bytes = totals.done_bytes,
                           .fetched_bytes = totals.fetched_bytes,
                           .idle_ms =
                               static_cast<std::uint64_t>(std::max<long long>(idle.count(), 0)),
                           .stage = std::string(stage_name(tracker.stage(), between)),
                           .total_bytes = totals.total_bytes};
}

} // namespace ombrel::update
