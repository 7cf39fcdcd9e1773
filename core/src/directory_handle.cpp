/*
 * Wraps one open directory descriptor so that status, listing, opening and removal look each name
 * up in that directory rather than by path, even if the path to it changes later. Each failing
 * system call becomes a failure carrying the OS error, and the lock attempt maps its outcomes to
 * Lock values.
 */
#include "file_status.hpp"

#include <ombrel/core/directory_handle.hpp>
#include <ombrel/core/posix_file.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrel {
namespace {

// Turns the zero-on-success convention of these calls into a Status.
Status check(int result) {
  if (result != 0) {
    return fail(last_os_error());
  }
  return {};
}

Result<UniqueFd> open_below(const UniqueFd& dir, const char* name, int flags) {
  // O_CLOEXEC is added to every open made here, so no descriptor passes to a child program.
  const int fd = ::openat(dir.get(), name, flags | O_CLOEXEC);
  if (fd < 0) {
    return fail(last_os_error());
  }
  return UniqueFd(fd);
}

} // namespace

Result<DirectoryHandle> DirectoryHandle::open(const std::filesystem::path& path) {
  return DirectoryHandle(OMBREL_TRY(open_fd(path, O_RDONLY | O_DIRECTORY)));
}

Result<FileStatus> DirectoryHandle::status() const {
  struct stat st {};
  OMBREL_TRY(check(::fstat(m_fd.get(), &st)));
  return file_status_of(st);
}

Result<FileStatus> DirectoryHandle::entry_status(const std::string& name) const {
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW reports a symlink entry as the link itself, not its target.
  OMBREL_TRY(check(::fstatat(m_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW)));
  return file_status_of(st);
}

Result<DirectoryHandle> DirectoryHandle::open_directory(const std::string& name) const {
  // O_NOFOLLOW makes a symlink at the name fail to open instead of being followed.
  return DirectoryHandle(
      OMBREL_TRY(open_below(m_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW)));
}

Result<DirStream> DirectoryHandle::list() const {
  // Opening "." gives a second descriptor on the same directory, which the stream takes over and
  // closes, leaving this handle's own descriptor open.
  return DirStream::adopt(OMBREL_TRY(open_below(m_fd, ".", O_RDONLY | O_DIRECTORY)));
}

Status DirectoryHandle::remove_file(const std::string& name) const {
  return check(::unlinkat(m_fd.get(), name.c_str(), 0));
}

Status DirectoryHandle::remove_empty_directory(const std::string& name) const {
  return check(::unlinkat(m_fd.get(), name.c_str(), AT_REMOVEDIR));
}

Result<DirectoryHandle::Lock> DirectoryHandle::try_lock_exclusive() const {
  for (;;) {
    if (::flock(m_fd.get(), LOCK_EX | LOCK_NB) == 0) {
      return Lock::taken;
    }
    switch (errno) {
    // A signal during the call is retried.
    case EINTR:
      continue;
    case EWOULDBLOCK:
      return Lock::held_elsewhere;
    // Network file systems without a lock service refuse; such an install
    // is patched as before, unguarded.
    case ENOLCK:
    case EOPNOTSUPP:
      return Lock::unsupported;
    default:
      return fail(last_os_error());
    }
  }
}

} // namespace ombrel
