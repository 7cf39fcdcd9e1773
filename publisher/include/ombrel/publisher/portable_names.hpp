#pragma once

#include <ombrel/core/error.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace ombrel::publish {

// Every pair of paths, files or the directories that hold them, that differ
// only in letter case (simple Unicode case folding) or in Unicode
// normalization: on a case-insensitive or normalizing file system one would
// overwrite the other. `keys` are "/"-separated paths below `root`; each clash
// is one sentence naming both paths under `root`. Fails only when ICU's data
// cannot be loaded.
[[nodiscard]] Result<std::vector<std::string>>
find_name_clashes(const std::vector<std::string>& keys, const std::filesystem::path& root);

// Refuses a release with clashes, naming all of them, unless it is meant for
// case-sensitive file systems only.
[[nodiscard]] Status refuse_clashes(const std::vector<std::string>& clashes,
                                    bool case_sensitive_only);

} // namespace ombrel::publish
