/*
 * Opens and renames entries relative to the handle's own directory descriptor. Opening adds
 * O_NOFOLLOW, so a symbolic link as the last component fails, and O_CLOEXEC, so programs started
 * by exec do not inherit the descriptor.
 */
#include <ombrel/core/directory_handle.hpp>

#include <fcntl.h>
#include <stdio.h>

namespace ombrel {

Result<UniqueFd> DirectoryHandle::open_entry(const std::string& name, int flags,
                                             mode_t mode) const {
  const int fd = ::openat(m_fd.get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    return fail(last_os_error());
  }
  return UniqueFd(fd);
}

Status DirectoryHandle::rename_entry(const std::string& from, const std::string& to) const {
  if (::renameat(m_fd.get(), from.c_str(), m_fd.get(), to.c_str()) != 0) {
    return fail(last_os_error());
  }
  return {};
}

} // namespace ombrel
