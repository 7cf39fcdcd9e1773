#pragma once

#include <ombrel/events/event.hpp>
#include <ombrel/update/status_line.hpp>
#include <ombrel/update/tracker.hpp>

#include <chrono>
#include <memory>
#include <string_view>

namespace ombrel::update {

// What the person or script in front of ombrel-update sees of a run on
// standard output. Every call returns false once standard output refuses
// what it is given.
class View {
public:
  virtual ~View() = default;

  // A line the patcher printed, as printed and as read; `tracker` has
  // already taken the event in.
  [[nodiscard]] virtual bool on_line(std::string_view line, const events::Event& event,
                                     const RunTracker& tracker, Clock::time_point now) = 0;
  // One of ombrel-update's own events, after the line that led to it.
  [[nodiscard]] virtual bool on_update_event(const events::Event& event, const RunTracker& tracker,
                                             Clock::time_point now) = 0;
  // A warning of ombrel-update's own, a whole line beginning with "warning:".
  virtual void on_warning(std::string_view line) = 0;
  // A few times a second, so speed, time left and stalls stay current.
  [[nodiscard]] virtual bool on_tick(const RunTracker& tracker, Clock::time_point now) = 0;
  [[nodiscard]] virtual bool on_success(const RunTracker& tracker, Clock::time_point now) = 0;
  // The run ends otherwise; its explanation follows on standard error.
  [[nodiscard]] virtual bool on_failure() = 0;
};

// How long without a byte before the wait is pointed out, unless a shorter
// stall timeout asks for an earlier word.
inline constexpr std::chrono::seconds k_stall_notice{5};

// The patcher's text lines exactly as it prints them without
// --json-progress; a stall is noted on standard error.
[[nodiscard]] std::unique_ptr<View> make_text_view(std::chrono::seconds stall_notice);
// The event lines exactly as the patcher prints them, with ombrel-update's
// own around them.
[[nodiscard]] std::unique_ptr<View> make_event_view(std::chrono::seconds stall_notice);
// One status line redrawn in place, the lines worth keeping above it, and a
// summary at the end.
[[nodiscard]] std::unique_ptr<View> make_terminal_view(Colour colour,
                                                       std::chrono::seconds stall_notice);

} // namespace ombrel::update
