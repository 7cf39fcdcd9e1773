/*
 * Pulls an error chain out of a program's captured output. The last line starting with "Error: "
 * begins the report, and its text up to a "Caused by:" heading is the first entry. The lines after
 * the heading become further entries. starts_numbered_cause decides from the first of those lines
 * whether the causes are numbered (indent 7) or a single indented cause (indent 4); any other line
 * is appended to the entry before it.
 */
#include <ombrel/events/failure.hpp>

#include <cctype>
#include <cstddef>

namespace ombrel::events {
namespace {

constexpr std::string_view k_error_label = "Error: ";
constexpr std::string_view k_causes_heading = "\n\nCaused by:\n";
// A numbered cause: its number right-aligned in five columns, then ": ".
constexpr std::size_t k_number_width = 5;
// Five number columns plus ": " make seven: "    0: timed out" leaves "timed out".
constexpr std::size_t k_numbered_indent = 7;
constexpr std::size_t k_single_indent = 4;

// Where the last line beginning with the label starts: a report comes last.
std::optional<std::size_t> report_start(std::string_view text) {
  // Scans backwards from the last occurrence to before each miss and stops once position 0 has
  // been checked, so at - 1 never wraps.
  for (std::size_t at = text.rfind(k_error_label); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : text.rfind(k_error_label, at - 1)) {
    // Only a match at the start of a line counts: the "Error: " inside "x Error: y" is skipped.
    if (at == 0 || text[at - 1] == '\n') {
      return at;
    }
  }
  return std::nullopt;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    // A final newline adds no empty line, while "a\n\nb" keeps an empty middle line.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

bool starts_numbered_cause(std::string_view line) {
  // The size test runs first, so the substr and the index k_number_width - 1 stay in range; the
  // last number column must be a digit.
  if (line.size() < k_numbered_indent || line.substr(k_number_width, 2) != ": " ||
      !std::isdigit(static_cast<unsigned char>(line[k_number_width - 1]))) {
    return false;
  }
  for (std::size_t i = 0; i < k_number_width; ++i) {
    const auto c = static_cast<unsigned char>(line[i]);
    if (c != ' ' && !std::isdigit(c)) {
      return false;
    }
  }
  return true;
}

std::string_view without_indent(std::string_view line, std::size_t indent) {
  // A line shorter than the indent becomes empty; the dropped characters are not checked to be
  // blanks.
  return line.substr(std::min(indent, line.size()));
}

} // namespace

std::optional<std::vector<std::string>> read_report(std::string_view text) {
  const std::optional<std::size_t> start = report_start(text);
  if (!start) {
    return std::nullopt;
  }
  std::string_view report = text.substr(*start + k_error_label.size());
  // Dropping one trailing newline keeps the last cause from gaining an empty continuation line.
  if (report.ends_with('\n')) {
    report.remove_suffix(1);
  }
  const std::size_t heading = report.find(k_causes_heading);
  std::vector<std::string> chain{std::string(report.substr(0, heading))};
  if (heading == std::string_view::npos) {
    return chain;
  }
  const std::vector<std::string_view> lines =
      lines_of(report.substr(heading + k_causes_heading.size()));
  // The first line sets the layout for all: when it is numbered, each numbered line opens a cause;
  // otherwise the first line is the single cause.
  const bool numbered = !lines.empty() && starts_numbered_cause(lines.front());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (numbered && starts_numbered_cause(lines[i])) {
      chain.emplace_back(without_indent(lines[i], k_numbered_indent));
    } else if (!numbered && i == 0) {
      chain.emplace_back(without_indent(lines[i], k_single_indent));
    } else {
      // Any other line continues the last entry, joined to it by a newline.
      chain.back() += '\n';
      chain.back() += without_indent(lines[i], numbered ? k_numbered_indent : k_single_indent);
    }
  }
  return chain;
}

} // namespace ombrel::events
