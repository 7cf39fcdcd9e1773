#pragma once

#include <ombrel/core/error.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace ombrel::publish {

// Refuses two paths, files or the directories that hold them, that differ only
// in letter case (simple Unicode case folding) or in Unicode normalization:
// on a case-insensitive or normalizing file system one would overwrite the
// other. `keys` are "/"-separated paths below `root`; the error names both
// paths under `root`.
[[nodiscard]] Status check_portable_names(const std::vector<std::string>& keys,
                                          const std::filesystem::path& root);

} // namespace ombrel::publish
