#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/core/posix_path.hpp>
#include <ombrel/core/unique_fd.hpp>
#include <ombrel/patcher/fetcher.hpp>
#include <ombrel/patcher/known_directories.hpp>
#include <ombrel/patcher/plan.hpp>
#include <ombrel/patcher/progress.hpp>

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace ombrel {

// A part file and its length when last looked at.
struct DownloadedPart {
  std::filesystem::path path;
  std::uint64_t length = 0;
};

// The file a job put in place, held open since it was checked, so what is
// done to it next (its execute bits) reaches that file whatever its path
// names by then.
struct InstalledFile {
  UniqueFd file;
  FileStatus status;
};

// Brings the job's part file "{file_name}.{first 12 digest chars}.part" to the
// whole blob "{server}/blobs/{sha256}", resuming with a Range request where an
// earlier run left off. A symbolic link, or a file with a second name, at the
// part path is removed first and never written through.
[[nodiscard]] Result<DownloadedPart> download_blob_to_path(Fetcher& fetcher,
                                                           std::string_view server,
                                                           const PatchJob& job, Progress& progress,
                                                           KnownDirectories& directories);

// Downloads, checks length and digest, and puts the file in place.
[[nodiscard]] Result<InstalledFile> patch_file(Fetcher& fetcher, std::string_view server,
                                               const PatchJob& job, Progress& progress,
                                               KnownDirectories& directories);

} // namespace ombrel
