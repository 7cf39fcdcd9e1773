#pragma once

#include <ombrel/update/tracker.hpp>

#include <sys/types.h>

#include <cstdint>
#include <map>

namespace ombrel::update {

// Watches the bytes that reach a process's TCP sockets as the kernel counts
// them, read by the process or not: the one sign of data on its way while
// the process itself says nothing. Where the system does not show them
// (another kernel, no sock_diag, no access to the process), every look is
// Receipt::unseen.
class ReceiveWatch {
public:
  explicit ReceiveWatch(pid_t pid) : m_pid(pid) {}

  // Compares what the process's sockets hold now with the last look; the
  // first look compares with nothing received.
  [[nodiscard]] Receipt look();

private:
  pid_t m_pid;
  // Bytes received by each socket at the last look, by its inode.
  std::map<std::uint64_t, std::uint64_t> m_received;
};

} // namespace ombrel::update
