#include <ombrel/tool/abnormal_end.hpp>
#include <ombrel/tool/output.hpp>

#include <ombrel/core/error.hpp>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace ombrel::tool {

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

void write_stderr(std::string_view text) {
  [[maybe_unused]] const bool written = write_all(STDERR_FILENO, text);
}

void write_stdout_or_exit(std::string_view text) {
  if (!write_all(STDOUT_FILENO, text)) {
    end_abnormally("failed printing to stdout: " + last_os_error().message());
  }
}

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

void open_missing_standard_streams() {
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
      continue;
    }
    // The lowest free number is `fd` itself, since the ones below it are open.
    // Should even /dev/null be missing, the run goes on as it would have.
    [[maybe_unused]] const int opened = ::open("/dev/null", O_RDWR);
  }
}

} // namespace ombrel::tool
