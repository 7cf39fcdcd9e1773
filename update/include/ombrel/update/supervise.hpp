#pragma once

#include <ombrel/update/cli.hpp>

#include <filesystem>

namespace ombrel::update {

// Runs the patcher at `patcher` with the user's options and --json-progress,
// shows the run on standard output, relays its report on standard error,
// and returns the exit status for ombrel-update.
[[nodiscard]] int supervise(const UpdateArgs& args, const std::filesystem::path& patcher);

} // namespace ombrel::update
