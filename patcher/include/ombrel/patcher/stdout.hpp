#pragma once

#include <string_view>

namespace ombrel {

// Writes all of `text` to the file descriptor, retrying short and interrupted
// writes; false when the descriptor refuses it.
[[nodiscard]] bool write_all(int fd, std::string_view text);

// Writes `text` to standard output at once, retrying short and interrupted
// writes. If the stream cannot take it (its reader is gone), the process ends
// here with status 101 and a diagnostic on standard error that begins with
// "failed printing to stdout": nothing sensible can follow a lost report.
void write_stdout_or_exit(std::string_view text);

} // namespace ombrel
