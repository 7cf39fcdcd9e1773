/*
 * Wraps POSIX calls on descriptors and paths into Result and Status values, repeating calls
 * interrupted by a signal through retry_interrupted. Syncing and read-ahead are chosen per
 * platform at compile time, with F_FULLFSYNC used on Apple systems. The file also releases the
 * memory pages behind a buffer and reads the open-file limit.
 */
#include "file_metadata.hpp"

#include <ombrel/core/posix_file.hpp>
#include <ombrel/core/posix_path.hpp>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ombrel {
namespace {

#if defined(__APPLE__)
// fsync only hands the data to the drive, which may keep it in its cache;
// F_FULLFSYNC asks the drive to write it to the medium.
int sync_all(int fd) { return ::fcntl(fd, F_FULLFSYNC); }
int sync_data(int fd) { return ::fcntl(fd, F_FULLFSYNC); }
// F_RDAHEAD with an argument of 1 turns read-ahead on for the descriptor.
void advise_sequential_read(int fd) { ::fcntl(fd, F_RDAHEAD, 1); }
// There is no per-file-system sync: sync(2) hands every dirty buffer to the
// drives, and the full flush then asks this drive to put its cache on the
// medium.
int sync_whole_file_system(int fd) {
  ::sync();
  return ::fcntl(fd, F_FULLFSYNC);
}
#else
int sync_all(int fd) { return ::fsync(fd); }
int sync_data(int fd) { return ::fdatasync(fd); }
// An offset of 0 and a length of 0 cover the whole file, however long it is.
void advise_sequential_read(int fd) { ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL); }
int sync_whole_file_system(int fd) { return ::syncfs(fd); }
#endif

// The caller decides what a failure means; only interruptions are retried.
template <class Call>
auto retry_interrupted(Call call) {
  // Returns the first result that is non-negative or whose errno is not EINTR, so errno still
  // holds that call's error when the caller reads it.
  for (;;) {
    const auto result = call();
    if (result >= 0 || errno != EINTR) {
      return result;
    }
  }
}

} // namespace

Result<UniqueFd> open_fd(const std::filesystem::path& path, int flags, mode_t mode) {
  const char* os_file = OMBREL_TRY(os_path(path));
  // O_CLOEXEC is added to every open, so the descriptor is not passed on to programs started by
  // exec.
  const int fd = retry_interrupted([&] { return ::open(os_file, flags | O_CLOEXEC, mode); });
  if (fd < 0) {
    return fail(last_os_error());
  }
  return UniqueFd(fd);
}

Result<FileMetadata> fd_metadata(const UniqueFd& fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return fail(last_os_error());
  }
  return file_metadata_of(st);
}

Result<std::size_t> read_some(const UniqueFd& fd, std::span<std::byte> buffer) {
  const ssize_t count =
      retry_interrupted([&] { return ::read(fd.get(), buffer.data(), buffer.size()); });
  if (count < 0) {
    return fail(last_os_error());
  }
  // A count of zero means end of file.
  return static_cast<std::size_t>(count);
}

Status truncate_fd(const UniqueFd& fd) {
  if (retry_interrupted([&] { return ::ftruncate(fd.get(), 0); }) != 0) {
    return fail(last_os_error());
  }
  return {};
}

Status set_blocking(const UniqueFd& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Only O_NONBLOCK is cleared; the other status flags are written back as they were read.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(last_os_error());
  }
  return {};
}

Status set_fd_permissions(const UniqueFd& fd, mode_t permissions) {
  if (::fchmod(fd.get(), permissions) != 0) {
    return fail(last_os_error());
  }
  return {};
}

Status write_all(const UniqueFd& fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t count =
        retry_interrupted([&] { return ::write(fd.get(), bytes.data(), bytes.size()); });
    if (count < 0) {
      return fail(last_os_error());
    }
    // A write of zero bytes would leave the loop making no progress, so it fails instead.
    if (count == 0) {
      return fail("failed to write whole buffer");
    }
    // Example: 10000 bytes with a first write of 4096 leave 5904 bytes for the next pass.
    bytes = bytes.subspan(static_cast<std::size_t>(count));
  }
  return {};
}

Status full_sync(const UniqueFd& fd) {
  if (retry_interrupted([&] { return sync_all(fd.get()); }) != 0) {
    return fail(last_os_error());
  }
  return {};
}

Status data_sync(const UniqueFd& fd) {
  if (retry_interrupted([&] { return sync_data(fd.get()); }) != 0) {
    return fail(last_os_error());
  }
  return {};
}

Status sync_file_system(const UniqueFd& fd) {
  if (retry_interrupted([&] { return sync_whole_file_system(fd.get()); }) != 0) {
    return fail(last_os_error());
  }
  return {};
}

void advise_sequential(const UniqueFd& fd) noexcept { advise_sequential_read(fd.get()); }

void release_pages(std::span<std::byte> bytes) noexcept {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
  // The start is rounded up and the end rounded down to page boundaries, so only pages lying
  // wholly inside the buffer are dropped. Example with 4096-byte pages: bytes 5000 to 15000 give
  // 8192 to 12288, which is one page.
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = (begin + bytes.size()) / page * page;
  if (first < last) {
    ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  }
}

std::uint64_t open_file_limit() noexcept {
  rlimit limit{};
  // A failed query and an unlimited limit both read as UINT64_MAX, meaning no bound.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return UINT64_MAX;
  }
  return limit.rlim_cur;
}

} // namespace ombrel
