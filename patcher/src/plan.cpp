#include <ombrel/patcher/plan.hpp>

#include <ombrel/core/fsutil.hpp>
#include <ombrel/core/posix_file.hpp>
#include <ombrel/core/posix_path.hpp>
#include <ombrel/patcher/install_tree.hpp>
#include <ombrel/patcher/replace.hpp>

#include <fcntl.h>

#include <optional>

namespace ombrel {
namespace {

// An installed file that already holds the entry's contents, kept open so
// that its execute bits go to the very file that was hashed.
struct MatchingFile {
  UniqueFd fd;
  FileMetadata metadata;
};

bool may_match(const FileMetadata& status, const ManifestFile& entry) {
  return status.type == FileType::regular && status.size == entry.size;
}

// Length first, so a missing or resized file costs no hashing; any failure
// to look means the file needs downloading, and that stage reports what is
// really wrong with its place. Only a regular file is read: reading a pipe
// or a device could wait forever or never end. It is opened without waiting
// and looked at again, since a pipe may take its place after the first look.
// A link at the target is followed only where it may be, since the bits go
// to what it leads to; one that may not fails the run.
Result<std::optional<MatchingFile>> matching_file(const std::filesystem::path& target,
                                                  const std::string& path,
                                                  const ManifestFile& entry, InstallTree& tree) {
  const std::optional<InstallTree::Place> place =
      OMBREL_TRY(tree.place_of(path, InstallTree::Missing::absent));
  if (!place) {
    return std::nullopt;
  }
  // A name written with a trailing "/" is looked up as such: no file stands
  // there.
  const DirectoryHandle* dir = place->dir;
  std::string name = place->name_as_written;
  Result<FileMetadata> listed = dir->entry_metadata(name);
  std::optional<InstallTree::Destination> destination;
  if (listed && listed->type == FileType::symlink) {
    destination = OMBREL_TRY(tree.follow(*dir, name, target, *listed));
    if (!destination) {
      return std::nullopt;
    }
    dir = &destination->dir;
    name = destination->name;
    listed = dir->entry_metadata(name);
  }
  if (!listed || !may_match(*listed, entry)) {
    return std::nullopt;
  }
  Result<UniqueFd> fd = dir->open_file(name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
  if (!fd) {
    return std::nullopt;
  }
  const Result<FileMetadata> opened = fd_metadata(*fd);
  if (!opened || !may_match(*opened, entry)) {
    return std::nullopt;
  }
  const Result<std::string> digest = sha256_file(*fd, target);
  if (!digest || *digest != entry.sha256) {
    return std::nullopt;
  }
  return MatchingFile{.fd = std::move(*fd), .metadata = *opened};
}

} // namespace

Result<PatchPlan> plan_patch_jobs(const Manifest& manifest,
                                  const std::filesystem::path& install_dir, InstallTree& tree,
                                  Progress& progress, Identities identities) {
  PatchPlan plan;
  const std::uint64_t total = manifest.files.size();
  std::uint64_t checked = 0;
  for (const ManifestEntry& listed : manifest.files) {
    const auto& [path, entry] = listed;
    OMBREL_TRY(validate_relative_path(path));
    const std::filesystem::path target = install_dir / path;
    progress.verifying(path, ++checked, total);

    if (const std::optional<MatchingFile> matching =
            OMBREL_TRY(matching_file(target, path, entry, tree))) {
      // A changed file is recorded once installed: the file there now is
      // about to be replaced, and its other names are not listed.
      if (identities == Identities::record) {
        plan.expected_files.emplace(matching->metadata.device, matching->metadata.inode);
      }
      OMBREL_TRY(apply_executable_flag(matching->fd, entry.executable, matching->metadata));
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
