#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrel::tool {

// Columns of text that may hold colour escapes.
[[nodiscard]] std::size_t visible_width(std::string_view text);

// How a frame clears what an earlier, wider one left on the line.
enum class Erase {
  // Control sequences that erase to the end of the screen.
  by_sequence,
  // Blanks over the earlier frame's columns, as far as the terminal still
  // has them: for a terminal that takes no control sequence.
  by_blanks,
};

// The one line a status display redraws in place on a terminal.
//
// Between frames the cursor waits at the start of the line. A terminal
// narrowed under a drawn line either cuts it (the cursor stays on its row) or
// rewraps it onto several rows (the cursor stays at its place in the text,
// the first of those rows): erasing from there to the end of the screen takes
// the whole old line either way. Nothing is padded to the width of an earlier
// frame that the terminal may no longer have.
//
// `width` is always the columns the line may take now, one short of the
// terminal's: some terminals wrap as soon as the last column is written.
class RedrawnLine {
public:
  explicit RedrawnLine(Erase erase) : m_erase(erase) {}

  // `text` (which may hold colour escapes and fits `width`) over the line,
  // whatever an earlier frame left after it cleared.
  [[nodiscard]] std::string frame(std::string_view text, std::size_t width);
  // What wipes the drawn line off the screen; nothing when none is drawn.
  [[nodiscard]] std::string wipe(std::size_t width);
  // The last frame drawn once more to stay, the cursor on the next line, and
  // the next frame starts afresh below it. A frame wider than `width` (the
  // terminal narrowed since) is cut.
  [[nodiscard]] std::string leave(std::size_t width);
  [[nodiscard]] bool drawn() const noexcept { return m_drawn; }

private:
  // What clears the rest of the line after `shown` columns drawn from its
  // start.
  [[nodiscard]] std::string clear_after(std::size_t shown, std::size_t width) const;

  Erase m_erase;
  std::string m_text;
  bool m_drawn = false;
};

} // namespace ombrel::tool
