#include <ombrel/patcher/plan.hpp>

#include <ombrel/core/fsutil.hpp>
#include <ombrel/core/posix_path.hpp>
#include <ombrel/patcher/replace.hpp>

namespace ombrel {
namespace {

// Length first, so a missing or resized file costs no hashing; any failure
// to look means the file needs downloading, and that stage reports what is
// really wrong with its place. Only a regular file is opened: reading a pipe
// or a device could wait forever or never end.
bool matches_entry(const std::filesystem::path& target, const ManifestFile& entry,
                   const FileStatus& status) {
  if (status.type != FileType::regular || status.size != entry.size) {
    return false;
  }
  const Result<std::string> digest = sha256_file(target);
  return digest && *digest == entry.sha256;
}

} // namespace

Result<PatchPlan> plan_patch_jobs(const Manifest& manifest,
                                  const std::filesystem::path& install_dir, Progress& progress,
                                  Identities identities) {
  PatchPlan plan;
  const std::uint64_t total = manifest.files.size();
  std::uint64_t checked = 0;
  for (const ManifestEntry& listed : manifest.files) {
    const auto& [path, entry] = listed;
    OMBREL_TRY(validate_relative_path(path));
    const std::filesystem::path target = install_dir / path;
    progress.verifying(path, ++checked, total);

    const Result<FileStatus> status = path_status(target);
    if (status && matches_entry(target, entry, *status)) {
      // A changed file is recorded once installed: the file there now is
      // about to be replaced, and its other names are not listed.
      if (identities == Identities::record) {
        plan.expected_files.emplace(status->device, status->inode);
      }
      OMBREL_TRY(apply_executable_flag(target, entry.executable, *status));
      progress.file_matches(path);
      continue;
    }
    progress.job_planned(entry.size);
    plan.changed.push_back(&listed);
  }
  return plan;
}

PatchJob patch_job(const ManifestEntry& entry, const std::filesystem::path& install_dir) {
  const auto& [path, file] = entry;
  return PatchJob{.path = path,
                  .sha256 = file.sha256,
                  .size = file.size,
                  .executable = file.executable,
                  .target = install_dir / path};
}

} // namespace ombrel
