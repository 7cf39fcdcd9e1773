#include <ombrel/publisher/progress_view.hpp>

#include <ombrel/tool/output.hpp>
#include <ombrel/tool/redrawn_line.hpp>
#include <ombrel/tool/terminal.hpp>

#include <unistd.h>

#include <algorithm>

namespace ombrel::publish {
namespace {

using Clock = std::chrono::steady_clock;

// As often as anyone can read; redrawing for every small file would cost
// more than hashing it.
constexpr std::chrono::milliseconds k_redraw_interval{100};
// Less time than this says nothing useful about the rate.
constexpr std::chrono::milliseconds k_shortest_rate{500};

// Standard error is the last place left to tell anything: a progress line
// it refuses is dropped, and the work goes on.
void show_on_standard_error(std::string_view text) { tool::write_stderr(text); }

class TerminalView final : public ProgressView {
public:
  explicit TerminalView(Colour colour) : m_colour(colour) {}

  void show(const WorkProgress& progress) override {
    const auto now = Clock::now();
    const bool finished = progress.items_done == progress.items_total;
    if (progress.work != m_work || progress.items_done < m_items_done) {
      m_work = progress.work;
      m_started = now;
    }
    m_items_done = progress.items_done;
    if (!finished && m_line.drawn() && now - m_drawn_at < k_redraw_interval) {
      return;
    }
    draw(progress, now);
  }

  void finish() override {
    if (m_line.drawn()) {
      show_on_standard_error(m_line.wipe(line_width()));
    }
  }

private:
  // One column short of the edge: some terminals wrap as soon as the last
  // column is written. Asked again for every frame, so the first frame after
  // a resize has the new width.
  static std::size_t line_width() {
    return std::max<std::size_t>(tool::terminal_width(STDERR_FILENO), 2) - 1;
  }

  void draw(const WorkProgress& progress, Clock::time_point now) {
    std::optional<double> per_second;
    if (const auto elapsed = now - m_started; elapsed >= k_shortest_rate) {
      const double amount = progress.bytes_total != 0 ? static_cast<double>(progress.bytes_done)
                                                      : static_cast<double>(progress.items_done);
      per_second = amount / std::chrono::duration<double>(elapsed).count();
    }
    const std::size_t width = line_width();
    const std::string frame =
        m_line.frame(fit_progress_line(progress, per_second, width, m_colour), width);
    m_drawn_at = now;
    show_on_standard_error(frame);
  }

  Colour m_colour;
  Work m_work = Work::hashing_files;
  std::size_t m_items_done = 0;
  Clock::time_point m_started = Clock::now();
  Clock::time_point m_drawn_at{};
  tool::RedrawnLine m_line{tool::takes_control_sequences() ? tool::Erase::by_sequence
                                                           : tool::Erase::by_blanks};
};

class PlainView final : public ProgressView {
public:
  void show(const WorkProgress& progress) override {
    if (m_pace.due(progress)) {
      show_on_standard_error(progress_text(progress) + "\n");
    }
  }

  void finish() override {}

private:
  PlainProgressPace m_pace;
};

} // namespace

std::unique_ptr<ProgressView> make_standard_error_view() {
  if (::isatty(STDERR_FILENO) == 1) {
    return std::make_unique<TerminalView>(tool::colour_wanted() ? Colour::on : Colour::off);
  }
  return std::make_unique<PlainView>();
}

} // namespace ombrel::publish
