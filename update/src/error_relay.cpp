#include "error_relay.hpp"

#include "output.hpp"

#include <ombrel/tool/format.hpp>
#include <ombrel/tool/terminal.hpp>

#include <unistd.h>

namespace ombrel::update {
namespace {

constexpr std::string_view k_error_label = "Error:";

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

} // namespace

void relay_to_stderr(std::string_view text) {
  const std::string shown =
      stderr_is_terminal() ? tool::terminal_safe(text, tool::LineBreaks::kept) : std::string(text);
  [[maybe_unused]] const bool written = write_all(STDERR_FILENO, shown);
}

void relay_errors(std::string_view text) {
  if (!stderr_is_terminal() || !tool::colour_wanted() || !text.starts_with(k_error_label)) {
    relay_to_stderr(text);
    return;
  }
  // The label goes out whole before the rest is made safe: it holds no
  // control character of the server's.
  [[maybe_unused]] const bool written =
      write_all(STDERR_FILENO, "\x1b[31m" + std::string(k_error_label) + "\x1b[0m");
  relay_to_stderr(text.substr(k_error_label.size()));
}

std::string first_line(std::string_view text) {
  return std::string(text.substr(0, text.find('\n')));
}

} // namespace ombrel::update
