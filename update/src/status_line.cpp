#include <ombrel/update/status_line.hpp>

#include <ombrel/tool/format.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

namespace ombrel::update {

using tool::display_width;
using tool::elide_middle;
using tool::format_bytes;
using tool::format_duration;
using tool::format_rate;
using tool::keep_end;
using tool::percent_of;
using tool::terminal_safe;

namespace {

constexpr std::string_view k_gap = "  ";
constexpr std::size_t k_bar_least = 10;
constexpr std::size_t k_bar_most = 20;
// Counts that change on every redraw keep their width, so the rest of the
// line stands still: "1023.9 KiB", "1023.9 KiB/s", "100%".
constexpr std::size_t k_bytes_columns = 10;
constexpr std::size_t k_rate_columns = 12;
constexpr std::size_t k_percent_columns = 4;
// "ETA --:--" and every time left under an hour.
constexpr std::size_t k_eta_columns = 9;
// What the file's name gets before a field of lower rank is dropped for it,
// whatever the name: which fields show must not depend on the current file.
constexpr std::size_t k_name_least = 14;
constexpr std::string_view k_ellipsis = "\u2026";

enum class Style { plain, bold, cyan, yellow };
enum class Stretch { none, bar, path };

struct Segment {
  std::string text; // for the path segment, what follows the path
  Style style;
  // Segments of higher rank give way first when the line is too wide; rank
  // 0 never does.
  int rank;
  Stretch stretch = Stretch::none;
  // Columns kept for the text however short it is now, so that the other
  // fields stand still as it changes.
  std::size_t columns = 0;
};

std::string_view escape_for(Style style) {
  switch (style) {
  case Style::bold:
    return "\x1b[1m";
  case Style::cyan:
    return "\x1b[36m";
  case Style::yellow:
    return "\x1b[33m";
  case Style::plain:
    break;
  }
  return "";
}

std::string styled(std::string_view text, Style style, Colour colour) {
  if (colour == Colour::off || style == Style::plain) {
    return std::string(text);
  }
  return std::string(escape_for(style)) + std::string(text) + "\x1b[0m";
}

std::string bar(std::uint64_t done, std::uint64_t total, std::size_t inner) {
  const auto filled = static_cast<std::size_t>(inner * percent_of(done, total) / 100);
  return "[" + std::string(filled, '#') + std::string(inner - filled, '.') + "]";
}

std::string right_aligned(std::string text, std::size_t columns) {
  const std::size_t width = display_width(text);
  if (width < columns) {
    text.insert(0, columns - width, ' ');
  }
  return text;
}

// The path in `columns`: the whole path when it fits, else the most of its
// last directories that fits beside the whole file name, else the file name
// cut in its middle.
std::string fit_path(std::string_view path, std::size_t columns) {
  if (display_width(path) <= columns) {
    return std::string(path);
  }
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos;
       slash = path.find('/', slash + 1)) {
    const std::string_view end = path.substr(slash);
    // "…" and a path from one of its slashes on.
    if (1 + display_width(end) <= columns) {
      return std::string(k_ellipsis) + std::string(end);
    }
  }
  const std::size_t slash = path.rfind('/');
  return elide_middle(slash == std::string_view::npos ? path : path.substr(slash + 1), columns);
}

// Lays the segments out in `width` columns: drops by rank until they fit,
// then gives what is left to the path. The bar's width follows the
// terminal's alone, so it does not twitch as the numbers change.
std::string lay_out(std::vector<Segment> segments, std::string_view path, std::uint64_t done,
                    std::uint64_t total, std::size_t width, Colour colour) {
  const std::size_t path_width = display_width(path);
  const std::size_t bar_inner = std::clamp<std::size_t>(width / 8, k_bar_least, k_bar_most);
  auto least = [&](const Segment& segment) {
    switch (segment.stretch) {
    case Stretch::bar:
      return bar_inner + 2;
    case Stretch::path:
      return k_name_least + display_width(segment.text);
    case Stretch::none:
      break;
    }
    return std::max(display_width(segment.text), segment.columns);
  };
  auto needed = [&] {
    std::size_t sum = segments.empty() ? 0 : (segments.size() - 1) * k_gap.size();
    for (const Segment& segment : segments) {
      sum += least(segment);
    }
    return sum;
  };
  while (needed() > width) {
    const auto highest =
        std::max_element(segments.begin(), segments.end(),
                         [](const Segment& a, const Segment& b) { return a.rank < b.rank; });
    if (highest == segments.end() || highest->rank == 0) {
      break;
    }
    segments.erase(highest);
  }

  const std::size_t spare = width > needed() ? width - needed() : 0;
  const std::size_t path_columns = std::min(path_width, k_name_least + spare);

  std::string plain;
  std::string line;
  for (auto segment = segments.begin(); segment != segments.end(); ++segment) {
    if (segment != segments.begin()) {
      plain += k_gap;
      line += k_gap;
    }
    std::string text = segment->text;
    if (segment->stretch == Stretch::bar) {
      text = bar(done, total, bar_inner);
    } else if (segment->stretch == Stretch::path) {
      text = fit_path(path, path_columns) + segment->text;
    }
    plain += text;
    line += styled(text, segment->style, colour);
    // Blanks only between fields: a line never ends in them.
    if (segment + 1 != segments.end() && display_width(text) < segment->columns) {
      const std::string pad(segment->columns - display_width(text), ' ');
      plain += pad;
      line += pad;
    }
  }
  // Only a terminal narrower than percent and ETA together gets here.
  if (display_width(plain) > width) {
    return keep_end(plain, width);
  }
  return line;
}

} // namespace

std::string count_of(std::uint64_t done, std::uint64_t total) {
  return right_aligned(std::to_string(done), std::to_string(total).size()) + "/" +
         std::to_string(total);
}

std::string fit_download_line(const DownloadLineFields& status, std::size_t width, Colour colour) {
  const std::string percent =
      right_aligned(std::to_string(percent_of(status.done, status.total)) + "%", k_percent_columns);

  std::vector<Segment> segments;
  segments.push_back({percent, Style::bold, 0});
  segments.push_back({"", Style::cyan, 5, Stretch::bar});
  segments.push_back(
      {right_aligned(format_bytes(status.done), k_bytes_columns) + "/" + format_bytes(status.total),
       Style::plain, 3});
  if (status.stalled_for) {
    segments.push_back({"stalled " + format_duration(*status.stalled_for), Style::yellow, 0});
  } else {
    std::string speed = right_aligned(
        status.bytes_per_second ? format_rate(*status.bytes_per_second) : "--", k_rate_columns);
    std::string eta = "--:--";
    if (status.bytes_per_second && *status.bytes_per_second >= 1.0) {
      const double left = static_cast<double>(status.total - std::min(status.done, status.total));
      eta = format_duration(
          std::chrono::seconds(static_cast<long long>(std::ceil(left / *status.bytes_per_second))));
    }
    segments.push_back({std::move(speed), Style::plain, 2});
    segments.push_back({"ETA " + eta, Style::plain, 0, Stretch::none, k_eta_columns});
  }
  segments.push_back({"files " + count_of(status.files_done, status.files_total), Style::plain, 4});
  // Some of the file's name is worth more than the speed on a narrow
  // terminal: it tells what the wait is for.
  segments.push_back(
      {" " + right_aligned(std::to_string(percent_of(status.file_done, status.file_size)) + "%",
                           k_percent_columns),
       Style::plain, 1, Stretch::path});
  return lay_out(std::move(segments), terminal_safe(status.path), status.done, status.total, width,
                 colour);
}

std::string fit_phase_line(std::string_view label, std::string_view detail, std::string_view path,
                           std::size_t width, Colour colour) {
  std::vector<Segment> segments;
  std::string head(label);
  if (!detail.empty()) {
    head += " " + std::string(detail);
  }
  segments.push_back({std::move(head), Style::bold, 0});
  if (!path.empty()) {
    segments.push_back({"", Style::plain, 1, Stretch::path});
  }
  return lay_out(std::move(segments), terminal_safe(path), 0, 0, width, colour);
}

} // namespace ombrel::update
