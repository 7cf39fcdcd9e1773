#include <ombrel/core/fsutil.hpp>
#include <ombrel/core/posix_file.hpp>
#include <ombrel/core/posix_path.hpp>

#include <fcntl.h>

namespace ombrel {

// The handle is looked at before anything is written or emptied: a name
// planted in the meantime makes the contents another file's as well. Opened
// without waiting, a FIFO put at the name fails or shows itself here instead
// of holding the run.
Result<UniqueFd> open_unshared(const DirectoryHandle& dir, const std::string& name, int flags,
                               Emptying emptying) {
  UniqueFd fd = OMBREL_TRY(dir.open_file(name, flags | O_NONBLOCK));
  const FileMetadata status = OMBREL_TRY(fd_metadata(fd));
  if (status.type != FileType::regular) {
    return fail("not a regular file");
  }
  if (status.links > 1) {
    return fail("file has more than one hard link");
  }
  if (emptying == Emptying::empty && status.size > 0) {
    OMBREL_TRY(truncate_fd(fd));
  }
  OMBREL_TRY(set_blocking(fd));
  return fd;
}

} // namespace ombrel
