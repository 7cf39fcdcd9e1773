#pragma once

#include <string_view>

namespace ombrel::tool {

// Writes all of `text` to the file descriptor, retrying short and interrupted
// writes; false when the descriptor refuses it.
[[nodiscard]] bool write_all(int fd, std::string_view text);

// Standard error is the last place left to tell anything, so a failure to
// write there is dropped.
void write_stderr(std::string_view text);

// Writes `text` to standard output at once, retrying short and interrupted
// writes. If the stream cannot take it (its reader is gone), the process ends
// here as an abnormal end, with a diagnostic on standard error that begins
// with "failed printing to stdout": nothing sensible can follow a lost report.
void write_stdout_or_exit(std::string_view text);

// A closed reader must show up as a failed write, not kill the process
// silently.
void ignore_broken_pipes();

// Gives each of standard input, output and error that the process started
// without an open /dev/null in its place, before anything else is opened:
// otherwise the first file or socket opened would take the number, and
// progress lines or the report would be written into it.
void open_missing_standard_streams();

} // namespace ombrel::tool
