/*
 * Reads file metadata and changes files by full path, with each path checked by os_path for a NUL
 * byte before it reaches the system. file_metadata_of reduces a stat record to the FileMetadata
 * fields, and the descriptor and directory-handle calls use it too. create_directory_chain makes
 * missing ancestors by recursing on the parent path.
 */
#include "file_metadata.hpp"

#include <ombrel/core/posix_path.hpp>

#include <cerrno>
#include <cstdio>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrel {
namespace {

FileType type_of(mode_t mode) {
  if (S_ISREG(mode)) {
    return FileType::regular;
  }
  if (S_ISDIR(mode)) {
    return FileType::directory;
  }
  if (S_ISLNK(mode)) {
    return FileType::symlink;
  }
  return FileType::other;
}

Status check(int result) {
  if (result != 0) {
    return fail(last_os_error());
  }
  return {};
}

// Paths below have passed os_path already.
bool names_directory(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// 0 or the errno of mkdir(2).
int make_directory(const char* dir) { return ::mkdir(dir, 0777) == 0 ? 0 : errno; }

std::int64_t nanoseconds_of(const struct timespec& time) {
  constexpr std::int64_t k_per_second = 1'000'000'000;
  // Seconds are scaled to nanoseconds and the fraction is added: 2 s and 5 ns give 2000000005.
  return static_cast<std::int64_t>(time.tv_sec) * k_per_second + time.tv_nsec;
}

} // namespace

FileMetadata file_metadata_of(const struct stat& st) {
  return FileMetadata{.type = type_of(st.st_mode),
                      .permissions = st.st_mode & 07777,
                      .size = static_cast<std::uint64_t>(st.st_size),
                      .device = static_cast<std::uint64_t>(st.st_dev),
                      .inode = static_cast<std::uint64_t>(st.st_ino),
                      .links = static_cast<std::uint64_t>(st.st_nlink),
                      .owner = static_cast<std::uint32_t>(st.st_uid),
                      .modified_ns = nanoseconds_of(st.st_mtim),
                      .changed_ns = nanoseconds_of(st.st_ctim)};
}

Result<const char*> os_path(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) {
    return fail("path contains a NUL byte");
  }
  return path.c_str();
}

Result<FileMetadata> path_metadata(const std::filesystem::path& path) {
  const char* os_file = OMBREL_TRY(os_path(path));
  struct stat st {};
  OMBREL_TRY(check(::stat(os_file, &st)));
  return file_metadata_of(st);
}

Result<FileMetadata> link_metadata(const std::filesystem::path& path) {
  const char* os_file = OMBREL_TRY(os_path(path));
  struct stat st {};
  // lstat describes a symbolic link itself, whereas path_metadata follows it.
  OMBREL_TRY(check(::lstat(os_file, &st)));
  return file_metadata_of(st);
}

Status remove_file(const std::filesystem::path& path) {
  return check(::unlink(OMBREL_TRY(os_path(path))));
}

Status remove_empty_directory(const std::filesystem::path& path) {
  return check(::rmdir(OMBREL_TRY(os_path(path))));
}

Status rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  const char* old_path = OMBREL_TRY(os_path(from));
  return check(::rename(old_path, OMBREL_TRY(os_path(to))));
}

Status set_permissions(const std::filesystem::path& path, mode_t permissions) {
  return check(::chmod(OMBREL_TRY(os_path(path)), permissions));
}

Status create_directory_chain(const std::filesystem::path& dir) {
  // An empty path names the working directory, which exists.
  if (dir.empty()) {
    return {};
  }
  const char* os_dir = OMBREL_TRY(os_path(dir));
  int error = make_directory(os_dir);
  // Only a missing ancestor is worth creating; any other refusal stands
  // unless a directory is there after all (made by someone else meanwhile).
  const std::filesystem::path parent = dir.parent_path();
  // Example: with none of a, a/b and a/b/c present, mkdir a/b/c fails with ENOENT, so the call
  // recurses to a/b and then to a, which gets made. Each level then retries its own mkdir on the
  // way back. The check parent != dir stops at a root, whose parent is itself.
  if (error == ENOENT && !parent.empty() && parent != dir) {
    OMBREL_TRY(create_directory_chain(parent));
    error = make_directory(os_dir);
  }
  // An EEXIST counts as success only when the entry is a directory; a file of that name still
  // fails.
  if (error == 0 || names_directory(os_dir)) {
    return {};
  }
  return fail(os_error(error));
}

} // namespace ombrel
