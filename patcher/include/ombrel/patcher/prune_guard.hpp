#pragma once

#include <ombrel/core/directory_handle.hpp>
#include <ombrel/core/error.hpp>

#include <filesystem>
#include <optional>

namespace ombrel {

// Pruning removes whatever an install does not list, so a launcher's mistake
// in naming the install must not turn it on a whole tree of other files.
// Both checks run before the run asks the server anything.

// An empty install path names the working directory: refused for pruning.
[[nodiscard]] Status refuse_pruning_empty_install_dir(const std::filesystem::path& install_dir);

// Refuses pruning when the opened install directory is the file-system root,
// the running user's home, or a directory that holds that home. Directories
// are compared by device and inode, so any spelling of them and any link to
// them is caught. Without a home, or with one that cannot be opened, only the
// root is refused.
[[nodiscard]] Status
refuse_pruning_beyond_an_install(const DirectoryHandle& install,
                                 const std::filesystem::path& install_dir,
                                 const std::optional<std::filesystem::path>& home);

} // namespace ombrel
