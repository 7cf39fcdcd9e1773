/*
 * Refuses a prune whose install directory is the file-system root, the home directory, or a
 * directory holding the home. Directories are compared by device and inode, so links and other
 * spellings of a path cannot hide either one.
 */
#include <ombrel/patcher/prune_guard.hpp>

#include <ombrel/core/utf8.hpp>

#include <cstddef>

namespace ombrel {
namespace {

bool same_directory(const FileMetadata& left, const FileMetadata& right) {
  return left.device == right.device && left.inode == right.inode;
}

std::string refusal(const std::filesystem::path& install_dir, std::string_view reason) {
  return "refusing to prune " + display_path(install_dir) + ": " + std::string(reason);
}

// Whether `install` is `home` or one of its ancestors, found by climbing ".."
// from the home itself, so that no spelling of either path matters.
enum class HomeRelation { none, is_home, holds_home };

// The climb stops with none when a step cannot be opened or looked at, or when ".." leads back to
// the same directory, as it does at the root. Example: with home /home/u and install /home, the
// match comes at depth 1, so the result is holds_home.
HomeRelation relation_to_home(const FileMetadata& install, const std::filesystem::path& home) {
  Result<DirectoryHandle> current = DirectoryHandle::open(home);
  // The deepest a path can go; a climb that never ends is not a file system.
  constexpr std::size_t k_deepest = 4096;
  for (std::size_t depth = 0; current && depth < k_deepest; ++depth) {
    const Result<FileMetadata> status = current->metadata();
    if (!status) {
      return HomeRelation::none;
    }
    if (same_directory(*status, install)) {
      return depth == 0 ? HomeRelation::is_home : HomeRelation::holds_home;
    }
    Result<DirectoryHandle> parent = current->open_directory("..");
    if (!parent) {
      return HomeRelation::none;
    }
    const Result<FileMetadata> parent_status = parent->metadata();
    if (!parent_status || same_directory(*parent_status, *status)) {
      return HomeRelation::none;
    }
    current = std::move(parent);
  }
  return HomeRelation::none;
}

} // namespace

// Run before the directory is created or opened, since an empty path would resolve to the working
// directory.
Status refuse_pruning_empty_install_dir(const std::filesystem::path& install_dir) {
  if (install_dir.empty()) {
    return fail("refusing to prune with an empty --install-dir: it would prune the working "
                "directory");
  }
  return {};
}

// The identity checked is that of the handle already opened, not of install_dir looked up again.
// When "/" cannot be looked at, the root check is skipped; without a home, only the root check
// runs.
Status refuse_pruning_beyond_an_install(const DirectoryHandle& install,
                                        const std::filesystem::path& install_dir,
                                        const std::optional<std::filesystem::path>& home) {
  const FileMetadata opened =
      OMBREL_TRY_CONTEXT(install.metadata(), "stat " + display_path(install_dir));
  if (const Result<FileMetadata> root = path_metadata("/"); root && same_directory(*root, opened)) {
    return fail(refusal(install_dir, "it is the file-system root"));
  }
  if (!home) {
    return {};
  }
  switch (relation_to_home(opened, *home)) {
  case HomeRelation::is_home:
    return fail(refusal(install_dir, "it is the home directory"));
  case HomeRelation::holds_home:
    return fail(refusal(install_dir, "it contains the home directory " + display_path(*home)));
  case HomeRelation::none:
    break;
  }
  return {};
}

} // namespace ombrel
