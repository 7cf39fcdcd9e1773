/*
 * Shows a run on a terminal as one status line redrawn in place, with the lines worth keeping
 * printed above it. For each patcher line, the view first wipes the status line if a line must be
 * kept, writes that line, and then redraws. Redraws happen at most every 100 ms unless the stage
 * changed, while on_tick always redraws. The status text is built from the RunTracker according to
 * its stage. On success the status line is cleared and replaced by a one-line summary; on failure
 * the last status line is left standing.
 */
#include "view.hpp"

#include "output.hpp"

#include <ombrel/tool/format.hpp>
#include <ombrel/tool/redrawn_line.hpp>
#include <ombrel/tool/terminal.hpp>

#include <unistd.h>

#include <string>

namespace ombrel::update {

using tool::display_width;
using tool::format_bytes;
using tool::format_duration;
using tool::terminal_safe;

namespace {

// Redrawing for every read would cost more than the download at high
// speeds; this is as often as anyone can read.
constexpr std::chrono::milliseconds k_redraw_interval{100};

enum class Warning { no, yes };

// Adds "s" unless the count is 1: 0 files, 1 file, 2 files.
std::string counted(std::uint64_t count, std::string_view noun) {
  return std::to_string(count) + " " + std::string(noun) + (count == 1 ? "" : "s");
}

// Lines that the status line already says, or that the summary replaces.
bool shown_by_status(const events::Message& message) {
  return message.fact_if<events::FileMatches>() != nullptr ||
         message.fact_if<events::DownloadStarted>() != nullptr ||
         message.fact_if<events::TransferDone>() != nullptr ||
         message.fact_if<events::Patched>() != nullptr;
}

// By its label, so that a warning a newer patcher adds stands out too.
bool is_warning(const events::Message& message) {
  return message.line().starts_with(events::k_warning_label);
}

class TerminalView final : public View {
public:
  TerminalView(Colour colour, std::chrono::seconds stall_notice)
      : m_colour(colour), m_stall_notice(stall_notice) {}

  bool on_line(std::string_view, const events::Event& event, const RunTracker& tracker,
               Clock::time_point now) override {
    // Messages the status line already covers are dropped, and every other message is kept above
    // the line. A false result means a write failed.
    if (const auto* message = std::get_if<events::Message>(&event)) {
      if (!shown_by_status(*message) &&
          !keep(message->line(), is_warning(*message) ? Warning::yes : Warning::no)) {
        return false;
      }
    } else if (const auto* done = std::get_if<events::FileDone>(&event)) {
      // A finished file gets a kept "updated" line with its size, since FileDone is not a Message.
      if (!keep(events::labelled("updated", done->path + " (" + format_bytes(done->size) + ")"),
                Warning::no)) {
        return false;
      }
    }
    // A stage change redraws at once so the label never lags; otherwise the line is redrawn at
    // most once per 100 ms.
    const bool stage_changed = tracker.stage() != m_drawn_stage;
    if (stage_changed || now - m_drawn_at >= k_redraw_interval) {
      return draw(tracker, now);
    }
    return true;
  }

  bool on_tick(const RunTracker& tracker, Clock::time_point now) override {
    return draw(tracker, now);
  }

  // Only Resume produces output here; every other event of ombrel-update's own is ignored and
  // counted as written.
  bool on_update_event(const events::Event& event, const RunTracker& tracker,
                       Clock::time_point now) override {
    const auto* resume = std::get_if<events::Resume>(&event);
    if (resume == nullptr) {
      return true;
    }
    return keep("resuming " + resume->path + " at " + format_bytes(resume->offset), Warning::no) &&
           draw(tracker, now);
  }

  void on_warning(std::string_view line) override {
    [[maybe_unused]] const bool kept = keep(std::string(line), Warning::yes);
  }

  bool on_success(const RunTracker& tracker, Clock::time_point now) override {
    // The status line is wiped so that the summary takes its place.
    if (!clear()) {
      return false;
    }
    const auto& complete = tracker.complete();
    // Without a Complete event, wiping the line is all that happens.
    if (!complete) {
      return true;
    }
    // Elapsed time runs from the view's creation and is truncated to whole seconds.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - m_started);
    const std::string head =
        "'" + complete->channel + "' is at version '" + complete->version + "'";
    // Reused bytes are mentioned only when there are any.
    const std::string counts =
        counted(tracker.total_files(), "file") + " checked, " +
        std::to_string(complete->changed_files) + " changed, " + format_bytes(tracker.fetched()) +
        " fetched" +
        (tracker.reused() > 0 ? ", " + format_bytes(tracker.reused()) + " reused" : std::string()) +
        " in " + format_duration(elapsed);
    // The head carries the channel and version from the patcher, so it is passed through
    // terminal_safe before the colour codes go around it.
    const std::string shown = terminal_safe(head);
    return write_all(STDOUT_FILENO,
                     (m_colour == Colour::on ? "\x1b[32m" + shown + "\x1b[0m" : shown) + ": " +
                         counts + "\n");
  }

  bool on_failure() override {
    // The last status line stays: it shows how far the run got.
    return !m_line.drawn() || write_all(STDOUT_FILENO, m_line.leave(line_width()));
  }

private:
  // A line that stays above the status line; a warning's label in colour.
  bool keep(const std::string& line, Warning warning) {
    // Sanitised before any colour codes are added, so the codes themselves are not altered.
    std::string shown = terminal_safe(line);
    if (m_colour == Colour::on && warning == Warning::yes) {
      const std::size_t label = events::k_warning_label.size();
      // Colours the first k_warning_label.size() characters, the label, in yellow.
      shown = "\x1b[33m" + shown.substr(0, label) + "\x1b[0m" + shown.substr(label);
    }
    // Wipes the status line first so the kept line takes its place; the next draw puts the status
    // line back below it.
    return clear() && write_line(STDOUT_FILENO, shown);
  }

  // There is nothing to wipe while no status line has been drawn.
  bool clear() { return !m_line.drawn() || write_all(STDOUT_FILENO, m_line.wipe(line_width())); }

  std::string status_text(const RunTracker& tracker, Clock::time_point now, std::size_t width) {
    // A stall is shown only once the wait reaches m_stall_notice. With a 5 s notice and 7.8 s
    // waited, it shows 7 s, because duration_cast truncates.
    const auto waiting = tracker.waiting_for(now);
    std::optional<std::chrono::seconds> stalled;
    if (waiting && *waiting >= m_stall_notice) {
      stalled = std::chrono::duration_cast<std::chrono::seconds>(*waiting);
    }
    switch (tracker.stage()) {
    case Stage::fetching_manifest:
      return fit_phase_line("fetching manifest",
                            stalled ? "(stalled " + format_duration(*stalled) + ")" : "", "", width,
                            m_colour);
    case Stage::checking:
      return fit_phase_line("checking", count_of(tracker.checked(), tracker.total_files()),
                            tracker.path(), width, m_colour);
    case Stage::pruning:
      return fit_phase_line("pruning", "", tracker.path(), width, m_colour);
    case Stage::complete:
      return fit_phase_line("finishing", "", "", width, m_colour);
    case Stage::downloading:
    case Stage::verifying:
      break;
    }
    // Downloading and verifying share the full download line: totals, speed, file counts and the
    // current file.
    const DownloadLineFields status{
        .done = tracker.total_downloaded(),
        .total = tracker.total_bytes(),
        .bytes_per_second = tracker.speed().bytes_per_second(now),
        .stalled_for = stalled,
        .files_done = tracker.files_done(),
        .files_total = tracker.changed_files(),
        .path = tracker.path(),
        .file_done = tracker.file_downloaded(),
        .file_size = tracker.file_size(),
    };
    return fit_download_line(status, width, m_colour);
  }

  // One column short of the edge: some terminals wrap as soon as the last
  // column is written. Asked again for every frame, so the first frame after
  // a resize has the new width.
  static std::size_t line_width() {
    // A reported width of 0 or 1 still yields 1, and 80 gives 79.
    return std::max<std::size_t>(tool::terminal_width(STDOUT_FILENO), 2) - 1;
  }

  bool draw(const RunTracker& tracker, Clock::time_point now) {
    const std::size_t width = line_width();
    // The time and stage are recorded for the throttle in on_line.
    const std::string frame = m_line.frame(status_text(tracker, now, width), width);
    m_drawn_at = now;
    m_drawn_stage = tracker.stage();
    return write_all(STDOUT_FILENO, frame);
  }

  Colour m_colour;
  std::chrono::seconds m_stall_notice;
  Clock::time_point m_started = Clock::now();
  // Starts at the clock's epoch, so the first on_line always draws.
  Clock::time_point m_drawn_at{};
  Stage m_drawn_stage = Stage::fetching_manifest;
  // Erases with control sequences where the terminal takes them, and otherwise by overwriting with
  // blanks.
  tool::RedrawnLine m_line{tool::takes_control_sequences() ? tool::Erase::by_sequence
                                                           : tool::Erase::by_blanks};
};

} // namespace

std::unique_ptr<View> make_terminal_view(Colour colour, std::chrono::seconds stall_notice) {
  return std::make_unique<TerminalView>(colour, stall_notice);
}

} // namespace ombrel::update
