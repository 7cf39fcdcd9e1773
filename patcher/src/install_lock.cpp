#include <ombrel/patcher/install_lock.hpp>

#include <ombrel/core/utf8.hpp>

namespace ombrel {

Result<DirectoryHandle> lock_install_dir(const std::filesystem::path& install_dir) {
  const std::string shown = display_path(install_dir);
  // An empty install path names the working directory, as it does for every
  // other file operation of the run.
  const std::filesystem::path opened = install_dir.empty() ? "." : install_dir;
  DirectoryHandle install = OMBREL_TRY_CONTEXT(DirectoryHandle::open(opened), "open " + shown);
  const DirectoryHandle::Lock lock =
      OMBREL_TRY_CONTEXT(install.try_lock_exclusive(), "lock " + shown);
  if (lock == DirectoryHandle::Lock::held_elsewhere) {
    return fail("another ombrel-patcher run is already patching " + shown);
  }
  return install;
}

} // namespace ombrel
