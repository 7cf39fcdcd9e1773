#pragma once

#include <ombrel/core/dir_stream.hpp>
#include <ombrel/core/error.hpp>
#include <ombrel/core/posix_path.hpp>
#include <ombrel/core/unique_fd.hpp>

#include <filesystem>
#include <string>

namespace ombrel {

// One open directory. Calls on its entries go through the handle and never
// follow a symbolic link at the entry's name, so whatever is renamed or
// linked in above or in place of the directory after it was opened cannot
// move them out of it. Every error is the bare operating-system error; the
// caller adds the context that names the path.
class DirectoryHandle {
public:
  // Opens `path`, following links: the caller chose it.
  [[nodiscard]] static Result<DirectoryHandle> open(const std::filesystem::path& path);

  // The directory's own status.
  [[nodiscard]] Result<FileStatus> status() const;
  // The entry's own status: a symbolic link describes itself.
  [[nodiscard]] Result<FileStatus> entry_status(const std::string& name) const;
  // Opens the entry as a directory; a symbolic link there is refused.
  [[nodiscard]] Result<DirectoryHandle> open_directory(const std::string& name) const;
  // Reads the entries from the start, through a handle of its own.
  [[nodiscard]] Result<DirStream> list() const;

  // Opens the entry with `flags` and O_NOFOLLOW: a symbolic link there is
  // refused, never followed. `mode` applies only when O_CREAT creates it,
  // reduced by the file-creation mask.
  [[nodiscard]] Result<UniqueFd> open_entry(const std::string& name, int flags,
                                            mode_t mode = 0666) const;
  // renameat(2) within the directory: `to` is replaced in one step.
  [[nodiscard]] Status rename_entry(const std::string& from, const std::string& to) const;

  // unlink(2) of the entry: a symbolic link is removed itself.
  [[nodiscard]] Status remove_file(const std::string& name) const;
  // rmdir(2) of the entry: only an empty directory.
  [[nodiscard]] Status remove_empty_directory(const std::string& name) const;

  enum class Lock { taken, held_elsewhere, unsupported };
  // An exclusive advisory lock (flock) on the directory, held until the
  // handle closes, without waiting. Nothing changes on disk. `unsupported`
  // where the file system keeps no such locks.
  [[nodiscard]] Result<Lock> try_lock_exclusive() const;

private:
  explicit DirectoryHandle(UniqueFd fd) : m_fd(std::move(fd)) {}

  UniqueFd m_fd;
};

} // namespace ombrel
