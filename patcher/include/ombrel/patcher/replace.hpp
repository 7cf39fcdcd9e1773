#pragma once

#include <ombrel/core/error.hpp>

#include <filesystem>

namespace ombrel {

// Puts a verified part file in the target's place by a rename within its
// directory; whatever stood there (a link itself, not what it leads to) is
// removed first.
[[nodiscard]] Status replace_with_part_file(const std::filesystem::path& part,
                                            const std::filesystem::path& target);

// Sets all three execute bits when `executable`, clears them otherwise; every
// other permission bit stays. Follows symbolic links.
[[nodiscard]] Status apply_executable_flag(const std::filesystem::path& target,
                                           bool executable);

} // namespace ombrel
