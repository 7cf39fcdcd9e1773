/*
 * Works on entries relative to an open directory descriptor, so each call names an entry of that
 * directory instead of resolving a full path again. Most names pass through os_name first, and
 * opens go through open_below, which adds O_CLOEXEC and repeats an interrupted call. A failing
 * system call becomes a failure that carries the last OS error. Expected outcomes, such as an
 * existing directory, an absent file or a lock held elsewhere, come back as values instead.
 */
#include "file_metadata.hpp"

#include <ombrel/core/directory_handle.hpp>
#include <ombrel/core/posix_file.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrel {
namespace {

Status check(int result) {
  if (result != 0) {
    return fail(last_os_error());
  }
  return {};
}

// The name as the system takes it. The system would read it only up to a
// NUL byte and act on another entry, so a name holding one is refused.
Result<const char*> os_name(const std::string& name) {
  if (name.find('\0') != std::string::npos) {
    return fail("path contains a NUL byte");
  }
  return name.c_str();
}

// An interrupted open is repeated.
Result<UniqueFd> open_below(const UniqueFd& dir, const char* name, int flags, mode_t mode = 0) {
  int fd = -1;
  do {
    fd = ::openat(dir.get(), name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    return fail(last_os_error());
  }
  return UniqueFd(fd);
}

} // namespace

Result<DirectoryHandle> DirectoryHandle::open(const std::filesystem::path& path) {
  return DirectoryHandle(OMBREL_TRY(open_fd(path, O_RDONLY | O_DIRECTORY)));
}

Result<FileMetadata> DirectoryHandle::metadata() const {
  struct stat st {};
  OMBREL_TRY(check(::fstat(m_fd.get(), &st)));
  return file_metadata_of(st);
}

Result<FileMetadata> DirectoryHandle::entry_metadata(const std::string& name) const {
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW describes a symbolic link itself; entry_target_metadata below follows the
  // link instead.
  OMBREL_TRY(check(::fstatat(m_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW)));
  return file_metadata_of(st);
}

Result<FileMetadata> DirectoryHandle::entry_target_metadata(const std::string& name) const {
  const char* os_entry = OMBREL_TRY(os_name(name));
  struct stat st {};
  OMBREL_TRY(check(::fstatat(m_fd.get(), os_entry, &st, 0)));
  return file_metadata_of(st);
}

Result<DirectoryHandle> DirectoryHandle::open_directory(const std::string& name) const {
  const char* os_entry = OMBREL_TRY(os_name(name));
  // O_NOFOLLOW makes a link standing in place of the directory fail to open rather than lead
  // somewhere else.
  return DirectoryHandle(
      OMBREL_TRY(open_below(m_fd, os_entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW)));
}

Result<std::string> DirectoryHandle::read_link(const std::string& name) const {
  const char* os_entry = OMBREL_TRY(os_name(name));
  // A link's text is at most a path's length; one longer than the buffer
  // fills it, and is read again into a larger one.
  std::string text(256, '\0');
  for (;;) {
    // Example: a 300-byte link fills the 256-byte buffer, so the loop grows it to 512 and the
    // second read returns 300, which is kept. readlinkat adds no terminating NUL; the resize sets
    // the length.
    const ssize_t length = ::readlinkat(m_fd.get(), os_entry, text.data(), text.size());
    if (length < 0) {
      return fail(last_os_error());
    }
    if (static_cast<std::size_t>(length) < text.size()) {
      text.resize(static_cast<std::size_t>(length));
      return text;
    }
    text.resize(text.size() * 2);
  }
}

Result<DirectoryHandle> DirectoryHandle::duplicate() const {
  // Opening "." below the descriptor gives a second, separately opened descriptor for the same
  // directory.
  return DirectoryHandle(OMBREL_TRY(open_below(m_fd, ".", O_RDONLY | O_DIRECTORY)));
}

Result<UniqueFd> DirectoryHandle::open_file(const std::string& name, int flags, mode_t mode) const {
  return open_below(m_fd, OMBREL_TRY(os_name(name)), flags, mode);
}

Result<bool> DirectoryHandle::make_directory(const std::string& name) const {
  if (::mkdirat(m_fd.get(), OMBREL_TRY(os_name(name)), 0777) == 0) {
    return true;
  }
  // EEXIST is reported as false whatever kind of entry holds the name.
  if (errno == EEXIST) {
    return false;
  }
  return fail(last_os_error());
}

Result<DirStream> DirectoryHandle::list() const {
  // The listing is given its own newly opened descriptor of the directory rather than this
  // handle's.
  return DirStream::adopt(OMBREL_TRY(open_below(m_fd, ".", O_RDONLY | O_DIRECTORY)));
}

Status DirectoryHandle::remove_file(const std::string& name) const {
  return check(::unlinkat(m_fd.get(), name.c_str(), 0));
}

Result<bool> DirectoryHandle::remove_file_if_present(const std::string& name) const {
  if (::unlinkat(m_fd.get(), OMBREL_TRY(os_name(name)), 0) == 0) {
    return true;
  }
  // A name that is already absent counts as success and is reported as false.
  if (errno == ENOENT) {
    return false;
  }
  return fail(last_os_error());
}

Status DirectoryHandle::rename_entry(const std::string& from, const std::string& to) const {
  const char* old_name = OMBREL_TRY(os_name(from));
  const char* new_name = OMBREL_TRY(os_name(to));
  return check(::renameat(m_fd.get(), old_name, m_fd.get(), new_name));
}

Status DirectoryHandle::remove_empty_directory(const std::string& name) const {
  return check(::unlinkat(m_fd.get(), name.c_str(), AT_REMOVEDIR));
}

Result<DirectoryHandle::Lock> DirectoryHandle::try_lock_exclusive() const {
  for (;;) {
    // LOCK_NB turns a lock that is already held into an immediate EWOULDBLOCK instead of a wait.
    if (::flock(m_fd.get(), LOCK_EX | LOCK_NB) == 0) {
      return Lock::taken;
    }
    switch (errno) {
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
