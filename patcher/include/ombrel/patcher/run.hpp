#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/patcher/args.hpp>
#include <ombrel/patcher/fetcher.hpp>
#include <ombrel/patcher/progress.hpp>

#include <filesystem>
#include <optional>

namespace ombrel {

// The state directory: `state_dir` when absolute, else joined to the install
// directory.
[[nodiscard]] std::filesystem::path resolve_state_dir(const std::filesystem::path& install_dir,
                                                      const std::filesystem::path& state_dir);

// One whole patch or repair run, every stage in its fixed order; the first
// failure ends it. Every request, the manifest's and each blob's, goes
// through `fetcher`. `home` is the running user's home, which pruning never
// reaches. Every progress line goes to `write_line`.
[[nodiscard]] Status run(Args args, Fetcher& fetcher,
                         const std::optional<std::filesystem::path>& home,
                         Progress::LineWriter write_line);

} // namespace ombrel
