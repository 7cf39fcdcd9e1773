#pragma once

#include <cstddef>

namespace ombrel::tool {

// Columns of the terminal on `fd`; COLUMNS, then 80, when it does not say.
[[nodiscard]] std::size_t terminal_width(int fd);

// Whether the terminal takes control sequences at all: not when TERM is
// "dumb".
[[nodiscard]] bool takes_control_sequences();

// Colour on a terminal unless NO_COLOR is set (even to nothing: asking for
// no colour should never depend on a value) or TERM is "dumb".
[[nodiscard]] bool colour_wanted();

} // namespace ombrel::tool
