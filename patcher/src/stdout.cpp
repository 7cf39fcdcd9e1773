/*
 * Writes text fully to standard output, or ends the process when that fails.
 */
#include <ombrel/patcher/stdout.hpp>

#include <ombrel/core/error.hpp>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace ombrel {

// Retries a write cut short by a signal and continues after partial writes; an error or a
// zero-byte write gives false.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

void write_stdout_or_exit(std::string_view text) {
  if (write_all(STDOUT_FILENO, text)) {
    return;
  }
  const std::string diagnostic = "failed printing to stdout: " + last_os_error().message() + "\n";
  [[maybe_unused]] const bool ignored = write_all(STDERR_FILENO, diagnostic);
  // _Exit ends at once, without exit handlers or stream flushing.
  std::_Exit(101);
}

} // namespace ombrel
