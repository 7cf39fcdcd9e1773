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

FileStatus status_of(const struct stat& st) {
  return FileStatus{.type = type_of(st.st_mode),
                    .permissions = st.st_mode & 07777,
                    .size = static_cast<std::uint64_t>(st.st_size),
                    .device = static_cast<std::uint64_t>(st.st_dev),
                    .inode = static_cast<std::uint64_t>(st.st_ino)};
}

Status check(int result) {
  if (result != 0) {
    return fail(last_os_error());
  }
  return {};
}

bool names_directory(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// 0 or the errno of mkdir(2).
int make_directory(const std::filesystem::path& dir) {
  return ::mkdir(dir.c_str(), 0777) == 0 ? 0 : errno;
}

} // namespace

Result<FileStatus> path_status(const std::filesystem::path& path) {
  struct stat st {};
  OMBREL_TRY(check(::stat(path.c_str(), &st)));
  return status_of(st);
}

Result<FileStatus> link_status(const std::filesystem::path& path) {
  struct stat st {};
  OMBREL_TRY(check(::lstat(path.c_str(), &st)));
  return status_of(st);
}

Status remove_file(const std::filesystem::path& path) { return check(::unlink(path.c_str())); }

Status remove_empty_directory(const std::filesystem::path& path) {
  return check(::rmdir(path.c_str()));
}

Status rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
  return check(::rename(from.c_str(), to.c_str()));
}

Status set_permissions(const std::filesystem::path& path, mode_t permissions) {
  return check(::chmod(path.c_str(), permissions));
}

Status create_directory_chain(const std::filesystem::path& dir) {
  // An empty path names the working directory, which exists.
  if (dir.empty()) {
    return {};
  }
  int error = make_directory(dir);
  // Only a missing ancestor is worth creating; any other refusal stands
  // unless a directory is there after all (made by someone else meanwhile).
  const std::filesystem::path parent = dir.parent_path();
  if (error == ENOENT && !parent.empty() && parent != dir) {
    OMBREL_TRY(create_directory_chain(parent));
    error = make_directory(dir);
  }
  if (error == 0 || names_directory(dir)) {
    return {};
  }
  return fail(os_error(error));
}

} // namespace ombrel
