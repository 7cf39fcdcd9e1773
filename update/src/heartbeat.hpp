#pragma once

#include <ombrel/events/update_event.hpp>
#include <ombrel/update/tracker.hpp>

#include <chrono>
#include <optional>

namespace ombrel::update {

// A launcher's watchdog counts on one "heartbeat" a period, however quiet
// the patcher is.
inline constexpr std::chrono::seconds k_heartbeat_period{1};

// Whether the update is running the patcher, waiting to run it again, or
// building part files from the install's bytes before its first run.
enum class Between { attempt, retries, delta_step };

// When the next "heartbeat" is due, counted from the update's start so the
// beats keep their pace across attempts and the waits between them.
class HeartbeatClock {
public:
  explicit HeartbeatClock(Clock::time_point started) : m_due(started + k_heartbeat_period) {}

  // The heartbeat to write now, if one is due; the next is due a period
  // later, so a late tick does not bring a burst of beats.
  [[nodiscard]] std::optional<events::Heartbeat> due(const RunTracker& tracker, Between between,
                                                     Clock::time_point now);
  // The heartbeat to write now whenever it is due: when the update's stage
  // changes, a watchdog learns it at once rather than a period later.
  [[nodiscard]] events::Heartbeat beat(const RunTracker& tracker, Between between,
                                       Clock::time_point now);

private:
  Clock::time_point m_due;
};

} // namespace ombrel::update
