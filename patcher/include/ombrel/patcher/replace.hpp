#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/core/posix_path.hpp>
#include <ombrel/core/unique_fd.hpp>
#include <ombrel/patcher/known_directories.hpp>

#include <filesystem>

namespace ombrel {

// Puts a verified part file in the target's place by a rename within its
// directory; whatever stood there (a link itself, not what it leads to) is
// removed first.
[[nodiscard]] Status replace_with_part_file(const std::filesystem::path& part,
                                            const std::filesystem::path& target,
                                            KnownDirectories& directories);

// Sets all three execute bits when `executable`, clears them otherwise; every
// other permission bit stays. Follows symbolic links.
[[nodiscard]] Status apply_executable_flag(const std::filesystem::path& target, bool executable);
// The same for the file `file` holds open, described by `status`.
[[nodiscard]] Status apply_executable_flag(const UniqueFd& file, bool executable,
                                           const FileStatus& status);

} // namespace ombrel
