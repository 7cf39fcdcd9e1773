/*
 * Reports the terminal's width and whether control sequences and colour suit it. The width comes
 * from the window-size ioctl on `fd`, then from a positive COLUMNS value, and otherwise is 80.
 */
#include <ombrel/tool/terminal.hpp>

#include <sys/ioctl.h>

#include <cstdlib>
#include <string_view>

namespace ombrel::tool {
namespace {

constexpr std::size_t k_fallback_width = 80;

} // namespace

std::size_t terminal_width(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
    return size.ws_col;
  }
  if (const char* columns = std::getenv("COLUMNS")) {
    const long parsed = std::strtol(columns, nullptr, 10);
    if (parsed > 0) {
      return static_cast<std::size_t>(parsed);
    }
  }
  return k_fallback_width;
}

bool takes_control_sequences() {
  const char* term = std::getenv("TERM");
  // An unset TERM still counts as taking control sequences; only "dumb" turns them off.
  return term == nullptr || std::string_view(term) != "dumb";
}

bool colour_wanted() { return std::getenv("NO_COLOR") == nullptr && takes_control_sequences(); }

} // namespace ombrel::tool
