#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/core/manifest.hpp>
#include <ombrel/patcher/progress.hpp>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace ombrel {

// One file to download and install.
struct PatchJob {
  std::string path;
  std::string sha256;
  std::uint64_t size = 0;
  bool executable = false;
  std::filesystem::path target;
};

// Device and inode of a file on disk.
using FileIdentity = std::pair<std::uint64_t, std::uint64_t>;

struct PatchPlan {
  std::vector<PatchJob> jobs;
  // Every manifest path, whether its file matched or not.
  std::set<std::string> expected_paths;
  // The identity of every manifest target that already matches; the run adds
  // each changed target once installed. Pruning thereby recognises a listed
  // file under another spelling of its name.
  std::set<FileIdentity> expected_files;
};

// Compares every manifest file with the install (length, then SHA-256), brings
// execute bits of matching files in line, and plans a job for every other
// file, adding its size to progress.total_bytes.
[[nodiscard]] Result<PatchPlan> plan_patch_jobs(const Manifest& manifest,
                                                const std::filesystem::path& install_dir,
                                                Progress& progress);

} // namespace ombrel
