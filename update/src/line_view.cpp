/*
 * Implements View for plain line output, in one of two modes chosen by the factory functions. In
 * events mode each patcher line is passed on as read and each update event is written as a JSON
 * line, both to standard output. In text mode only message lines reach standard output. Warnings
 * and a one-time stall notice go to standard error in both modes.
 */
#include "view.hpp"

#include "output.hpp"

#include <ombrel/events/write.hpp>

#include <unistd.h>

namespace ombrel::update {
namespace {

enum class Lines { text, events };

class LineView final : public View {
public:
  LineView(Lines lines, std::chrono::seconds stall_notice)
      : m_lines(lines), m_stall_notice(stall_notice) {}

  bool on_line(std::string_view line, const events::Event& event, const RunTracker&,
               Clock::time_point) override {
    if (m_lines == Lines::events) {
      return write_line(STDOUT_FILENO, line);
    }
    if (const auto* message = std::get_if<events::Message>(&event)) {
      return write_line(STDOUT_FILENO, message->line());
    }
    // In text mode, lines that are not messages are skipped and count as handled.
    return true;
  }

  bool on_update_event(const events::Event& event, const RunTracker&, Clock::time_point) override {
    if (m_lines == Lines::events) {
      return write_all(STDOUT_FILENO, events::json_line(event));
    }
    return true;
  }

  // Standard error, so standard output stays the patcher's own.
  void on_warning(std::string_view line) override {
    [[maybe_unused]] const bool written = write_line(STDERR_FILENO, line);
  }

  bool on_tick(const RunTracker& tracker, Clock::time_point now) override {
    const auto waiting = tracker.waiting_for(now);
    // A stall is counted only while the tracker reports a wait, and only once that wait reaches
    // m_stall_notice.
    const bool stalled = waiting && *waiting >= m_stall_notice;
    if (stalled && !m_noted) {
      // Standard error, so standard output stays the patcher's own.
      [[maybe_unused]] const bool written = write_line(
          STDERR_FILENO, "ombrel-update: no data has arrived for " +
                             std::to_string(m_stall_notice.count()) + " s; still waiting");
    }
    // m_noted follows the current stall state, so the notice is written once per stall and again
    // only after data resumes and a new stall begins.
    m_noted = stalled;
    return true;
  }

  bool on_success(const RunTracker&, Clock::time_point) override { return true; }
  bool on_failure() override { return true; }

private:
  Lines m_lines;
  std::chrono::seconds m_stall_notice;
  bool m_noted = false;
};

} // namespace

std::unique_ptr<View> make_text_view(std::chrono::seconds stall_notice) {
  return std::make_unique<LineView>(Lines::text, stall_notice);
}

std::unique_ptr<View> make_event_view(std::chrono::seconds stall_notice) {
  return std::make_unique<LineView>(Lines::events, stall_notice);
}

} // namespace ombrel::update
