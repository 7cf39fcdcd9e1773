#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/core/manifest.hpp>
#include <ombrel/patcher/install_tree.hpp>
#include <ombrel/patcher/progress.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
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

// One path of the manifest with its entry, as the files map holds them.
using ManifestEntry = std::map<std::string, ManifestFile>::value_type;

// Whether planning notes the identity of every target it finds, which only
// pruning needs.
enum class Identities { record, skip };

struct PatchPlan {
  // The entries whose files must be downloaded, in path order. A job is made
  // from its entry when it runs, so a plan of many changed files holds no
  // copies of their texts.
  std::vector<const ManifestEntry*> changed;
  // With Identities::record, the identity of every manifest target that
  // already matches; the run adds each changed target once installed.
  // Pruning thereby recognises a listed file under another spelling of its
  // name.
  std::set<FileIdentity> expected_files;
};

// Compares every manifest file with the install (length, then SHA-256) and
// plans a job for every file that differs, adding its size to the reporter's
// total_bytes. The files are reached through `tree`, the directories of
// `install_dir`.
//
// Planning also changes the install: every file that already matches gets
// its execute bits set from the manifest here, since no later stage visits
// it. Files that differ are left untouched until their job runs.
[[nodiscard]] Result<PatchPlan> plan_patch_jobs(const Manifest& manifest,
                                                const std::filesystem::path& install_dir,
                                                InstallTree& tree, Progress& progress,
                                                Identities identities);

// The job for one changed entry.
[[nodiscard]] PatchJob patch_job(const ManifestEntry& entry,
                                 const std::filesystem::path& install_dir);

} // namespace ombrel
