#pragma once

// How many terminal columns text takes, and text cut to a number of columns:
// a status line that is one column too wide wraps, and every redraw then
// leaves a line behind.

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrel::tool {

// Columns a terminal gives the character, by Unicode's own properties: 2 for
// East Asian wide and full-width characters and emoji shown as pictures, 0
// for combining marks, format and control characters, 1 for the rest.
[[nodiscard]] std::size_t character_width(char32_t character);

// Columns that UTF-8 text takes; each byte of no character takes one, as
// terminal_safe shows it.
[[nodiscard]] std::size_t display_width(std::string_view text);

// At most `width` columns of the text, keeping its end behind "..." when cut:
// the file name at the end of a path says most.
[[nodiscard]] std::string keep_end(std::string_view text, std::size_t width);

// At most `width` columns of a file name, cut in its middle with "…" so that
// its start and its end with the extension stay: "charac…rs.pak".
[[nodiscard]] std::string elide_middle(std::string_view name, std::size_t width);

// Every cut keeps whole characters, a combining mark with the character it
// marks, and leaves a column empty rather than half of a wide character.

} // namespace ombrel::tool
