#pragma once

#include <ombrel/core/directory_handle.hpp>
#include <ombrel/core/error.hpp>
#include <ombrel/core/unique_fd.hpp>

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>

namespace ombrel {

// SHA-256 of a file's bytes as 64 lower-case hex digits, streamed through one
// 128 KiB buffer.
[[nodiscard]] Result<std::string> sha256_file(const std::filesystem::path& path);
// The same for the file `fd` holds open, read from the descriptor's position
// to the end; read errors name `path`.
[[nodiscard]] Result<std::string> sha256_file(const UniqueFd& fd,
                                              const std::filesystem::path& path);

// The directory that holds the last component of `path` as the path parser
// splits it: trailing separators and "." components name nothing, so "a/b/",
// "a/b/." and "a/./b" all lie in "a". Empty for a bare name, the root or an
// empty path.
[[nodiscard]] std::filesystem::path parent_directory(const std::filesystem::path& path);
// The path's last component, read the same way: "a/b/" and "a/b/." give "b".
[[nodiscard]] std::filesystem::path final_name(const std::filesystem::path& path);

// Whether open_unshared empties the file it opened.
enum class Emptying { keep, empty };

// Opens the entry `name` of `dir` with `flags` as a file only this program
// writes, without waiting: refused with "not a regular file" when something
// else stands there (a FIFO would hold the run), with "file has more than one
// hard link" when another name shares its contents, and only then emptied
// with Emptying::empty. The handle then blocks as usual. Errors carry no
// context of their own.
[[nodiscard]] Result<UniqueFd> open_unshared(const DirectoryHandle& dir, const std::string& name,
                                             int flags, Emptying emptying);

// Creates the parent directory of `path` and its missing ancestors.
[[nodiscard]] Status ensure_parent(const std::filesystem::path& path);

// Replaces `path` with `contents` all at once: written and fully synced under a
// temporary name beside it, then renamed over it. Whatever stands under the
// temporary name (a leftover, a link, a FIFO, a file with a second name) is
// removed first, never opened or written through.
[[nodiscard]] Status write_atomic(const std::filesystem::path& path,
                                  std::span<const std::byte> contents);

// write_atomic for contents produced piece by piece, so they never need to be
// held whole. Nothing is cleaned up on failure: the next writer of the same
// path removes the temporary file and makes it anew.
class AtomicFile {
public:
  // Creates the parent directories and the temporary file.
  [[nodiscard]] static Result<AtomicFile> create(const std::filesystem::path& path);
  // Creates the temporary file in `dir`, the directory that holds `path`,
  // and renames it there in the end, whatever `path` names by then; `path`
  // names the files in messages.
  [[nodiscard]] static Result<AtomicFile> create_in(const DirectoryHandle& dir,
                                                    const std::filesystem::path& path);

  [[nodiscard]] Status write(std::span<const std::byte> bytes);
  // Syncs and closes the temporary file, then renames it over the target.
  [[nodiscard]] Status commit() &&;

private:
  AtomicFile(DirectoryHandle dir, std::filesystem::path path, std::filesystem::path temporary,
             UniqueFd fd);

  DirectoryHandle m_dir;
  std::filesystem::path m_path;
  std::filesystem::path m_temporary;
  UniqueFd m_fd;
};

} // namespace ombrel
