#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/core/posix_path.hpp>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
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

// The longest name a file system holds, in bytes.
constexpr std::size_t k_name_max = 255;

// Why no client could hold an entry of this name and type, as the rest of a
// sentence that begins with its path; empty when any client can. A file is
// downloaded into "{name}.{12 hex digits}.part" beside it first, so its own
// name must leave room for that.
[[nodiscard]] std::string unholdable_name_problem(std::string_view name, FileType type);

} // namespace ombrel::publish
