/*
 * Maps option names to positions in k_options and back to their help text, and picks the name the
 * program reports itself by from the path it was started with, falling back to k_command_name.
 */
#include "cli_options.hpp"

#include <ombrel/core/utf8.hpp>

#include <vector>

namespace ombrel::cli {

std::optional<Option> find_long_option(std::string_view name) {
  // A table index doubles as the Option value, so Option and k_options must list options in the
  // same order.
  for (std::size_t i = 0; i < k_options.size(); ++i) {
    if (k_options[i].long_name == name) {
      return static_cast<Option>(i);
    }
  }
  return std::nullopt;
}

std::string option_display(Option option) {
  const OptionSpec& spec = k_options[option];
  std::string text = "--";
  text += spec.long_name;
  if (spec.takes_value()) {
    text += " <";
    text += spec.value_name;
    text += '>';
  }
  return text;
}

std::string program_name(const char* program_path) {
  if (program_path == nullptr) {
    return std::string(k_command_name);
  }
  // The last component that names something: separators and "." components
  // do not count, and a path ending in ".." names no file.
  const std::string_view path(program_path);
  std::string_view last;
  std::size_t start = 0;
  // Using <= also reads the piece after the last "/". For "a/b/" the pieces are "a", "b" and "",
  // so last ends as "b".
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") {
      last = component;
    }
    start = end + 1;
  }
  if (last.empty() || last == ".." || !is_valid_utf8(last)) {
    return std::string(k_command_name);
  }
  return std::string(last);
}

} // namespace ombrel::cli
