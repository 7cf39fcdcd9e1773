/*
 * Builds one progress line that fits a given terminal width from a WorkProgress. fit_progress_line
 * turns the counts into ranked segments: a label, a percent, a bar, byte and item counts, a rate
 * and an ETA, each with an optional colour escape. While the joined width is too large it drops
 * the highest-ranked segment. It then joins what is left with two-space gaps and colours it only
 * when asked. Byte counts drive the percent, bar and ETA whenever a byte total is known; otherwise
 * item counts do.
 */
#include <ombrel/publisher/progress_view.hpp>

#include <ombrel/tool/format.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace ombrel::publish {
namespace {

constexpr std::string_view k_gap = "  ";
constexpr std::size_t k_bar_least = 10;
constexpr std::size_t k_bar_most = 20;
// Wide enough for "100%", so the percent column keeps its width as it grows from "5%".
constexpr std::size_t k_percent_columns = 4;

struct Segment {
  std::string text;
  // Segments of higher rank give way first when the line is too wide; rank
  // 0 never does.
  int rank;
  // A control sequence written before the text when colour is on and followed by a reset; empty
  // leaves the segment uncoloured.
  std::string_view escape;
};

// Pads by display width, not by bytes, so multi-byte text lines up too.
std::string right_aligned(std::string text, std::size_t columns) {
  const std::size_t width = tool::display_width(text);
  if (width < columns) {
    text.insert(0, columns - width, ' ');
  }
  return text;
}

std::size_t line_width(const std::vector<Segment>& segments) {
  // Gaps fall only between segments: three segments add two gaps of two columns.
  std::size_t width = segments.empty() ? 0 : (segments.size() - 1) * k_gap.size();
  for (const Segment& segment : segments) {
    width += tool::display_width(segment.text);
  }
  return width;
}

std::string eta_text(std::uint64_t done, std::uint64_t total, std::optional<double> per_second) {
  // Checked first so that finished work shows zero even when no rate is known.
  if (done >= total) {
    return "ETA 0:00";
  }
  // With no rate, or one below a unit a second, no estimate is given.
  if (!per_second || *per_second < 1.0) {
    return "ETA --:--";
  }
  // The time left is rounded up: 10 units left at 3 a second shows 4 seconds.
  const double left = static_cast<double>(total - std::min(done, total));
  return "ETA " + tool::format_duration(
                      std::chrono::seconds(static_cast<long long>(std::ceil(left / *per_second))));
}

} // namespace

std::string fit_progress_line(const WorkProgress& progress, std::optional<double> per_second,
                              std::size_t width, Colour colour) {
  // A job with a byte total is measured by bytes; one without is measured by items.
  const bool by_bytes = progress.bytes_total != 0;
  const std::uint64_t done = by_bytes ? progress.bytes_done : progress.items_done;
  const std::uint64_t total = by_bytes ? progress.bytes_total : progress.items_total;
  const unsigned percent = tool::percent_of(done, total);
  // An eighth of the width, clamped to 10 to 20 columns: width 120 gives 15, and 60% then fills 9
  // of them.
  const std::size_t bar_inner = std::clamp<std::size_t>(width / 8, k_bar_least, k_bar_most);
  const std::size_t filled = bar_inner * percent / 100;
  const std::string noun(work_noun(progress.work));

  std::vector<Segment> segments;
  segments.push_back({std::string(work_label(progress.work)), 0, ""});
  segments.push_back(
      {right_aligned(std::to_string(percent) + "%", k_percent_columns), 0, "\x1b[1m"});
  segments.push_back(
      {"[" + std::string(filled, '#') + std::string(bar_inner - filled, '.') + "]", 4, "\x1b[36m"});
  if (by_bytes) {
    segments.push_back(
        {tool::format_bytes(progress.bytes_done) + "/" + tool::format_bytes(progress.bytes_total),
         3, ""});
  }
  segments.push_back({std::to_string(progress.items_done) + "/" +
                          std::to_string(progress.items_total) + " " + noun,
                      2, ""});
  if (per_second) {
    segments.push_back({by_bytes ? tool::format_rate(*per_second)
                                 : std::to_string(std::llround(*per_second)) + " " + noun + "/s",
                        1, ""});
  }
  segments.push_back({eta_text(done, total, per_second), 0, ""});

  while (line_width(segments) > width) {
    // std::max_element returns the first of equal ranks, so ties drop the earlier segment.
    const auto highest = std::ranges::max_element(segments, {}, &Segment::rank);
    // Only rank-0 segments are left, and they are never dropped, so the loop stops here even when
    // the line is still too wide.
    if (highest->rank == 0) {
      break;
    }
    segments.erase(highest);
  }
  // The plain text is kept beside the coloured one so that widths are measured without escapes.
  std::string plain;
  std::string line;
  for (const Segment& segment : segments) {
    if (!plain.empty()) {
      plain += k_gap;
      line += k_gap;
    }
    plain += segment.text;
    line += colour == Colour::on && !segment.escape.empty()
                ? std::string(segment.escape) + segment.text + "\x1b[0m"
                : segment.text;
  }
  // Only a terminal narrower than the label, percent and ETA gets here.
  if (tool::display_width(plain) > width) {
    // The fallback cuts the uncoloured text, so no escape sequence is ever split.
    return tool::keep_end(plain, width);
  }
  return line;
}

} // namespace ombrel::publish
