/*
 * Renders an Error and the chain of causes reached through cause() as a report. append_indented
 * keeps each message's later lines aligned under its first line.
 */
#include <ombrel/tool/report.hpp>

#include <string_view>

namespace ombrel::tool {
namespace {

// Appends `message` after its prefix; its later lines are indented to line up
// with the first line's text.
void append_indented(std::string& out, std::string_view message, std::size_t indent) {
  std::size_t line_end = message.find('\n');
  out.append(message.substr(0, line_end));
  while (line_end != std::string_view::npos) {
    message.remove_prefix(line_end + 1);
    line_end = message.find('\n');
    out += '\n';
    out.append(indent, ' ');
    out.append(message.substr(0, line_end));
  }
}

} // namespace

std::string render_report(const Error& error) {
  std::string report = "Error: " + error.message();
  const Error* first_cause = error.cause();
  if (first_cause == nullptr) {
    return report + "\n";
  }
  report += "\n\nCaused by:";
  // Numbering is chosen once, from whether the first cause has a cause of its own, so any chain of
  // two or more causes is numbered.
  const bool numbered = first_cause->cause() != nullptr;
  std::size_t index = 0;
  for (const Error* cause = first_cause; cause != nullptr; cause = cause->cause(), ++index) {
    report += '\n';
    if (numbered) {
      const std::string number = std::to_string(index);
      // Numbers are right-aligned in five columns and followed by ": ", so text starts at column 7
      // and matches the indent. Index 3 gives "    3: ".
      report.append(number.size() < 5 ? 5 - number.size() : 0, ' ');
      report += number + ": ";
      append_indented(report, cause->message(), 7);
    } else {
      report += "    ";
      append_indented(report, cause->message(), 4);
    }
  }
  return report + "\n";
}

} // namespace ombrel::tool
