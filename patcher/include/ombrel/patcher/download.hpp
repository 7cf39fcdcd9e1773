#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/core/posix_path.hpp>
#include <ombrel/core/unique_fd.hpp>
#include <ombrel/patcher/fetcher.hpp>
#include <ombrel/patcher/install_tree.hpp>
#include <ombrel/patcher/plan.hpp>
#include <ombrel/patcher/progress.hpp>
#include <ombrel/patcher/replace.hpp>

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace ombrel {

// The file a job put in place, held open since it was checked, so what is
// done to it next (its execute bits) reaches that file whatever its path
// names by then.
struct InstalledFile {
  UniqueFd file;
  FileMetadata metadata;
};

// Brings the part file of `slot` to the whole blob "{server}/blobs/{sha256}",
// resuming with a Range request where an earlier run left off, and returns
// its length. Anything but a regular file with one name at the part's name
// is removed first and never written through.
[[nodiscard]] Result<std::uint64_t> download_blob_to_path(Fetcher& fetcher, std::string_view server,
                                                          const PatchJob& job, const FileSlot& slot,
                                                          Progress& progress);

// Downloads the job's part file "{file_name}.{first 12 digest chars}.part"
// beside its target, checks length and digest, and puts the file in place;
// the target's directories are reached, and made, through `tree`.
[[nodiscard]] Result<InstalledFile> patch_file(Fetcher& fetcher, std::string_view server,
                                               const PatchJob& job, Progress& progress,
                                               InstallTree& tree);

} // namespace ombrel
