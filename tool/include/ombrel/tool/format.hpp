#pragma once

// Numbers and names as the tools' status lines show them. Pure functions, so the
// screen's text can be pinned without a terminal.

#include <ombrel/tool/text_width.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ombrel::tool {

// "0 B", "1023 B", "1.0 KiB", "500.0 MiB", "4.2 GiB": binary units, one
// decimal from KiB up.
[[nodiscard]] std::string format_bytes(std::uint64_t bytes);

// format_bytes of a rate, then "/s".
[[nodiscard]] std::string format_rate(double bytes_per_second);

// "0:07", "12:05", "1:02:03"; "99:59:59" at most.
[[nodiscard]] std::string format_duration(std::chrono::seconds duration);

// Whole percent of `done` in `total`, rounded down, so 100 means really
// finished; an empty total is complete.
[[nodiscard]] unsigned percent_of(std::uint64_t done, std::uint64_t total);

enum class LineBreaks {
  shown_as_others, // text for one line: a name, a message
  kept,            // text of several lines: the patcher's report
};

// The text with every control character (C0, DEL, C1) shown as "?", line
// feeds kept where asked: names and reports carry what the server sent, and
// an escape sequence in them must never reach the terminal.
[[nodiscard]] std::string terminal_safe(std::string_view text,
                                        LineBreaks breaks = LineBreaks::shown_as_others);

} // namespace ombrel::tool
