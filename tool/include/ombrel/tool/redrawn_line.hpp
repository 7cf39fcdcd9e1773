#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrel::tool {

// Columns of text that may hold colour escapes.
[[nodiscard]] std::size_t visible_width(std::string_view text);

// The one line a status display redraws in place on a terminal. It keeps the
// width of what it last drew, so each frame covers all of the one before and
// wiping the line leaves nothing behind.
class RedrawnLine {
public:
  // "\r", `text` (which may hold colour escapes) and blanks over whatever the
  // last frame showed beyond it.
  [[nodiscard]] std::string frame(std::string_view text);
  // What wipes the drawn line off the screen; nothing when none is drawn.
  [[nodiscard]] std::string wipe();
  // The line stays on screen as it is, and the next frame starts afresh.
  void leave() noexcept { m_width = 0; }
  [[nodiscard]] bool drawn() const noexcept { return m_width != 0; }

private:
  std::size_t m_width = 0;
};

} // namespace ombrel::tool
