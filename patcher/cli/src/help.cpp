#include <ombrel/patcher_cli/options.hpp>

#include <ombrel/core/utf8.hpp>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace ombrel::cli {
namespace {

// The screen is laid out for a fixed width rather than the terminal's, so
// that launchers and tests see the same text everywhere.
constexpr std::size_t k_screen_width = 100;
// Indent before each option ("  " and "-h, " or four blanks) plus the gap
// before the annotation column.
constexpr std::size_t k_option_indent = 6;
constexpr std::size_t k_annotation_gap = 2;
// Fixed columns the layout reserves around the longest option text when
// deciding whether annotations still fit beside it.
constexpr std::size_t k_reserved_columns = 8;
constexpr std::size_t k_next_line_indent = 10;

std::size_t character_count(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<std::uint8_t>(c) & 0xC0) != 0x80;
  }));
}

// The text shown in the annotation column for one option.
std::string annotation(Option option, const std::optional<std::string>& environment_key) {
  switch (option) {
  case k_channel:
    return "[default: " + std::string(k_default_channel) + "]";
  case k_trusted_public_key:
    return "[env: " + std::string(k_environment_variable) + "=" +
           utf8_lossy(environment_key.value_or("")) + "]";
  case k_help:
    return "Print help";
  default:
    return {};
  }
}

// The option's own text after its indent: "--help" for help, which is shown
// beside its short form.
std::string option_text(Option option) {
  return option == k_help ? "--help" : option_display(option);
}

} // namespace

std::string render_help(std::string_view program,
                        const std::optional<std::string>& environment_key) {
  std::vector<std::string> texts;
  std::vector<std::string> annotations;
  std::size_t longest = 0;
  bool next_line = false;
  for (std::size_t i = 0; i < k_option_count; ++i) {
    const auto option = static_cast<Option>(i);
    texts.push_back(option_text(option));
    annotations.push_back(annotation(option, environment_key));
    longest = std::max(longest, texts.back().size());
  }
  const std::size_t taken = longest + k_reserved_columns;
  for (const std::string& text : annotations) {
    next_line = next_line || character_count(text) > k_screen_width - taken;
  }

  std::string screen(k_about);
  screen += "\n\nUsage: " + full_usage(program) + "\n\nOptions:\n";
  for (std::size_t i = 0; i < k_option_count; ++i) {
    if (i != 0) {
      screen += '\n';
    }
    screen += i == k_help ? "  -h, " : std::string(k_option_indent, ' ');
    screen += texts[i];
    if (next_line) {
      screen += '\n';
      screen.append(k_next_line_indent, ' ');
    } else {
      screen.append(longest + k_annotation_gap - texts[i].size(), ' ');
    }
    screen += annotations[i];
  }
  screen.erase(screen.find_last_not_of(" \t\n") + 1);
  screen += '\n';
  return screen;
}

} // namespace ombrel::cli
