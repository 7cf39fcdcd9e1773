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
  [[nodiscard]] Result<FileMetadata> metadata() const;
  // The entry's own status: a symbolic link describes itself.
  [[nodiscard]] Result<FileMetadata> entry_metadata(const std::string& name) const;
  // What the entry leads to: a symbolic link is followed.
  [[nodiscard]] Result<FileMetadata> entry_target_metadata(const std::string& name) const;
  // Opens the entry as a directory; a symbolic link there is refused.
  [[nodiscard]] Result<DirectoryHandle> open_directory(const std::string& name) const;
  // What the symbolic link `name` holds, as written in it.
  [[nodiscard]] Result<std::string> read_link(const std::string& name) const;
  // A second handle on the same directory.
  [[nodiscard]] Result<DirectoryHandle> duplicate() const;
  // openat(2) of the entry with `flags` | O_CLOEXEC; `mode` applies only when
  // O_CREAT creates the file, reduced by the file-creation mask.
  [[nodiscard]] Result<UniqueFd> open_file(const std::string& name, int flags,
                                           mode_t mode = 0666) const;
  // mkdirat(2) with mode 0777 less the file-creation mask: `false` when
  // something stands at the name already.
  [[nodiscard]] Result<bool> make_directory(const std::string& name) const;
  // Reads the entries from the start, through a handle of its own.
  [[nodiscard]] Result<DirStream> list() const;

  // unlink(2) of the entry: a symbolic link is removed itself.
  [[nodiscard]] Status remove_file(const std::string& name) const;
  // remove_file, where `false` tells that nothing stood at the name.
  [[nodiscard]] Result<bool> remove_file_if_present(const std::string& name) const;
  // renameat(2) of one entry onto another of this directory, replacing a
  // file there in one step.
  [[nodiscard]] Status rename_entry(const std::string& from, const std::string& to) const;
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
