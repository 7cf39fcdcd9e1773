#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/patcher/plan.hpp>
#include <ombrel/patcher/progress.hpp>

#include <filesystem>
#include <string_view>

namespace ombrel {

// Brings the job's part file "{file_name}.{first 12 digest chars}.part" to the
// whole blob, resuming with a Range request where an earlier run left off. A
// symbolic link at the part path is removed first and never written through.
[[nodiscard]] Result<std::filesystem::path>
download_blob_to_path(std::string_view server, const PatchJob& job, Progress& progress);

// Downloads, checks length and digest, and puts the file in place.
[[nodiscard]] Status patch_file(std::string_view server, const PatchJob& job, Progress& progress);

} // namespace ombrel
