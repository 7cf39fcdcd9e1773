#include <ombrel/patcher/install_lock.hpp>

#include <ombrel/core/utf8.hpp>

namespace ombrel {

Result<DirectoryHandle> lock_install_dir(const std::filesystem::path& install_dir) {
  const std::string shown = display_path(install_dir);
  DirectoryHandle install = OMBREL_TRY_CONTEXT(DirectoryHandle::open(install_dir), "open " + shown);
  const DirectoryHandle::Lock lock =
      OMBREL_TRY_CONTEXT(install.try_lock_exclusive(), "lock " + shown);
  if (lock == DirectoryHandle::Lock::held_elsewhere) {
    return fail("another ombrel-patcher run is already patching " + shown);
  }
  return install;
}

} // namespace ombrel
