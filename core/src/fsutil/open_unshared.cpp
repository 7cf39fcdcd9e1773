#include <ombrel/core/fsutil.hpp>
#include <ombrel/core/posix_file.hpp>
#include <ombrel/core/posix_path.hpp>

namespace ombrel {

// The handle is looked at before anything is written or emptied: a name
// planted in the meantime makes the contents another file's as well.
Result<UniqueFd> open_unshared(const std::filesystem::path& path, int flags, bool empty) {
  UniqueFd fd = OMBREL_TRY(open_fd(path, flags));
  const FileStatus status = OMBREL_TRY(fd_status(fd));
  if (status.links > 1) {
    return fail("file has more than one hard link");
  }
  if (empty && status.size > 0) {
    OMBREL_TRY(truncate_fd(fd));
  }
  return fd;
}

} // namespace ombrel
