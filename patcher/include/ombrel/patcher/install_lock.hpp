#pragma once

#include <ombrel/core/directory_handle.hpp>
#include <ombrel/core/error.hpp>

#include <filesystem>

namespace ombrel {

// Takes the install directory for this run, without waiting: two runs on one
// install would write the same part files and remove each other's work. The
// lock lives as long as the returned handle and leaves nothing on disk, so a
// killed run never leaves the install locked.
[[nodiscard]] Result<DirectoryHandle> lock_install_dir(const std::filesystem::path& install_dir);

} // namespace ombrel
