#include <ombrel/patcher/stdout.hpp>

#include <ombrel/core/error.hpp>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace ombrel {

void write_stdout_or_exit(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      const std::string diagnostic =
          "failed printing to stdout: " + last_os_error().message() + "\n";
      [[maybe_unused]] const ssize_t ignored =
          ::write(STDERR_FILENO, diagnostic.data(), diagnostic.size());
      std::_Exit(101);
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

} // namespace ombrel
