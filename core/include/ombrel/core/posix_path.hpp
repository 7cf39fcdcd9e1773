#pragma once

#include <ombrel/core/error.hpp>

#include <sys/types.h>

#include <cstdint>
#include <filesystem>

namespace ombrel {

// Calls on paths. Every error is the bare operating-system error; the caller
// adds the context that names the path.

// The path as the operating system takes it. The system would read it only
// up to a NUL byte and act on another file, so a path holding one is refused.
[[nodiscard]] Result<const char*> os_path(const std::filesystem::path& path);

enum class FileType { regular, directory, symlink, other };

struct FileMetadata {
  FileType type = FileType::other;
  // The twelve permission bits: set-user-ID, set-group-ID, sticky and rwx.
  mode_t permissions = 0;
  std::uint64_t size = 0;
  // Device and inode together name the file itself, whatever path led to it.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // How many names (hard links) the file has; one for a file the patcher made.
  std::uint64_t links = 1;
  // The user id of the file's owner.
  std::uint32_t owner = 0;
  // Last change of the contents, and of the contents or the inode, in
  // nanoseconds since the Unix epoch: a file rewritten with the same size and
  // its modification time set back still shows a new change time.
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
};

// stat(2): follows symbolic links.
[[nodiscard]] Result<FileMetadata> path_metadata(const std::filesystem::path& path);
// lstat(2): a symbolic link describes itself.
[[nodiscard]] Result<FileMetadata> link_metadata(const std::filesystem::path& path);

// unlink(2): a symbolic link is removed itself, never what it leads to.
[[nodiscard]] Status remove_file(const std::filesystem::path& path);
// rmdir(2): only an empty directory.
[[nodiscard]] Status remove_empty_directory(const std::filesystem::path& path);
// rename(2): replaces a file at `to` in one step.
[[nodiscard]] Status rename_path(const std::filesystem::path& from,
                                 const std::filesystem::path& to);
// chmod(2): follows symbolic links.
[[nodiscard]] Status set_permissions(const std::filesystem::path& path, mode_t permissions);

// Creates `dir` and every missing ancestor with mode 0777 less the
// file-creation mask; directories that exist already are accepted.
[[nodiscard]] Status create_directory_chain(const std::filesystem::path& dir);

} // namespace ombrel
