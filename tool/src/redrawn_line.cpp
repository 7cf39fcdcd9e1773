#include <ombrel/tool/redrawn_line.hpp>

#include <ombrel/tool/text_width.hpp>

#include <algorithm>

namespace ombrel::tool {
namespace {

// Erases from the cursor to the end of the screen: the rest of the row, and
// the rows a rewrapping terminal split an older, wider frame onto.
constexpr std::string_view k_erase_below = "\x1b[J";
// The same from a row's start. Some terminals take an erase to the end from
// the screen's top left corner for clearing the screen, and scroll what it
// holds into their history instead, the old line too: the row is erased on
// its own, then the screen from the start of the row below (the cursor saved
// and restored, as it may be on the last row already).
constexpr std::string_view k_erase_row_and_below = "\x1b[K\x1b"
                                                   "7\x1b[B\x1b[J\x1b"
                                                   "8";

std::string without_escapes(std::string_view text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b') {
      i = text.find('m', i);
      if (i == std::string_view::npos) {
        break;
      }
      continue;
    }
    plain += text[i];
  }
  return plain;
}

} // namespace

std::size_t visible_width(std::string_view text) { return display_width(without_escapes(text)); }

std::string RedrawnLine::clear_after(std::size_t shown, std::size_t width) const {
  if (m_erase == Erase::by_sequence) {
    return std::string(shown == 0 ? k_erase_row_and_below : k_erase_below);
  }
  const std::size_t covered = m_drawn ? std::min(visible_width(m_text), width) : 0;
  return std::string(covered > shown ? covered - shown : 0, ' ');
}

std::string RedrawnLine::frame(std::string_view text, std::size_t width) {
  const std::string clear = clear_after(visible_width(text), width);
  m_text = text;
  m_drawn = true;
  return "\r" + m_text + clear + "\r";
}

std::string RedrawnLine::wipe(std::size_t width) {
  if (!m_drawn) {
    return {};
  }
  const std::string clear = clear_after(0, width);
  m_drawn = false;
  return "\r" + clear + "\r";
}

std::string RedrawnLine::leave(std::size_t width) {
  if (!m_drawn) {
    return {};
  }
  // Drawn again rather than only stepped past: whatever the terminal echoed
  // at the cursor (a "^C") went over the line's start.
  const std::string shown =
      visible_width(m_text) <= width ? m_text : keep_end(without_escapes(m_text), width);
  const std::string clear = clear_after(visible_width(shown), width);
  m_drawn = false;
  return "\r" + shown + clear + "\n";
}

} // namespace ombrel::tool
