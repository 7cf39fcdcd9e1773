/*
 * Installs handlers for SIGINT, SIGTERM and SIGHUP that write each signal's number as one byte to
 * a nonblocking pipe, and drains the read end into a list of numbers. The handler reaches the pipe
 * only through g_write_fd, which is set before the handlers are installed.
 */
#include "signal_pipe.hpp"

#include <array>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace ombrel::update {
namespace {

// The handler may only touch what is async-signal-safe: this descriptor.
volatile sig_atomic_t g_write_fd = -1;

void forward_signal(int signal) {
  // errno is saved and restored because the interrupted code may read it right after its own
  // failed call.
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal);
  // A full pipe already holds more signals than the loop needs to see.
  [[maybe_unused]] const ssize_t written = ::write(g_write_fd, &byte, 1);
  errno = saved;
}

Status set_flags(int fd) {
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFL, O_NONBLOCK) != 0) {
    return fail(last_os_error().context("create signal pipe"));
  }
  return {};
}

} // namespace

Result<SignalPipe> SignalPipe::install() {
  int fds[2] = {-1, -1};
  if (::pipe(fds) != 0) {
    return fail(last_os_error().context("create signal pipe"));
  }
  UniqueFd read(fds[0]);
  UniqueFd write(fds[1]);
  OMBREL_TRY(set_flags(read.get()));
  OMBREL_TRY(set_flags(write.get()));
  g_write_fd = write.get();

  struct sigaction action {};
  action.sa_handler = forward_signal;
  sigemptyset(&action.sa_mask);
  // SA_RESTART resumes most system calls the signal interrupts instead of failing them with EINTR.
  action.sa_flags = SA_RESTART;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    if (::sigaction(signal, &action, nullptr) != 0) {
      return fail(last_os_error().context("catch signal " + std::to_string(signal)));
    }
  }
  return SignalPipe(std::move(read), std::move(write));
}

std::vector<int> SignalPipe::take() {
  std::vector<int> signals;
  std::array<unsigned char, 64> buffer{};
  for (;;) {
    const ssize_t got = ::read(m_read.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) {
      continue;
    }
    // The read end is nonblocking, so an empty pipe ends the drain with an error rather than a
    // wait.
    if (got <= 0) {
      return signals;
    }
    signals.insert(signals.end(), buffer.begin(), buffer.begin() + got);
  }
}

} // namespace ombrel::update
