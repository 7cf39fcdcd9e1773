#pragma once

#include <ombrel/core/error.hpp>

#include <filesystem>

namespace ombrel::publish {

// Syncs `dir` and each directory above it up to and including `out`, so the
// names a command just renamed into `dir`, and `dir` itself when it was just
// made, survive a crash. Only what this command wrote is waited for, not
// every other program's writes to the same file system.
[[nodiscard]] Status make_directory_durable(const std::filesystem::path& out,
                                            const std::filesystem::path& dir);

} // namespace ombrel::publish
