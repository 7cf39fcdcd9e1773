#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrel::tool {

// Columns of text that may hold colour escapes.
[[nodiscard]] std::size_t visible_width(std::string_view text);

// The one line a status display redraws in place on a terminal.
//
// Between frames the cursor waits at the start of the line. A terminal
// narrowed under a drawn line either cuts it (the cursor stays on its row) or
// rewraps it onto several rows (the cursor stays at its place in the text,
// the first of those rows): erasing from there to the end of the screen takes
// the whole old line either way. Nothing is padded to the width of an earlier
// frame, which the terminal may no longer have.
class RedrawnLine {
public:
  // `text` (which may hold colour escapes) over the line, everything after
  // it erased.
  [[nodiscard]] std::string frame(std::string_view text);
  // What wipes the drawn line off the screen; nothing when none is drawn.
  [[nodiscard]] std::string wipe();
  // The last frame drawn once more to stay, the cursor on the next line, and
  // the next frame starts afresh below it. `width` is what the terminal has
  // now: a frame wider than that is cut.
  [[nodiscard]] std::string leave(std::size_t width);
  [[nodiscard]] bool drawn() const noexcept { return m_drawn; }

private:
  std::string m_text;
  bool m_drawn = false;
};

} // namespace ombrel::tool
