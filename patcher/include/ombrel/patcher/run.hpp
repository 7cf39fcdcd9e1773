#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/patcher/cli.hpp>

#include <filesystem>

namespace ombrel {

// The state directory: `state_dir` when absolute, else joined to the install
// directory.
[[nodiscard]] std::filesystem::path resolve_state_dir(const std::filesystem::path& install_dir,
                                                      const std::filesystem::path& state_dir);

// One whole patch or repair run, every stage in its fixed order; the first
// failure ends it.
[[nodiscard]] Status run(Args args);

} // namespace ombrel
