#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/core/unique_fd.hpp>

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ombrel::update {

// A started program whose standard output and standard error come back
// through pipes; its standard input is ours.
struct ChildProcess {
  pid_t pid = -1;
  UniqueFd out;
  UniqueFd err;
};

// Starts `program` with exactly `arguments` (its argv, name first), never
// through a shell. Signals we catch or ignore are back to their defaults in
// the child, so it can always be stopped.
[[nodiscard]] Result<ChildProcess> spawn_with_pipes(const std::filesystem::path& program,
                                                    const std::vector<std::string>& arguments);

// Waits for the child to end and returns its wait status.
[[nodiscard]] Result<int> wait_for_exit(pid_t pid);

} // namespace ombrel::update
