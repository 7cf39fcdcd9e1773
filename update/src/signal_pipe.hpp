#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/core/unique_fd.hpp>

#include <vector>

namespace ombrel::update {

// Turns SIGINT, SIGTERM and SIGHUP into bytes on a pipe, so the loop that
// waits on the patcher's output sees them too and can stop the patcher in
// order. One per process; the handlers stay until the process ends.
class SignalPipe {
public:
  [[nodiscard]] static Result<SignalPipe> install();

  [[nodiscard]] int fd() const noexcept { return m_read.get(); }

  // The signals that arrived since the last call, oldest first.
  [[nodiscard]] std::vector<int> take();

private:
  SignalPipe(UniqueFd read, UniqueFd write) : m_read(std::move(read)), m_write(std::move(write)) {}

  UniqueFd m_read;
  UniqueFd m_write;
};

} // namespace ombrel::update
