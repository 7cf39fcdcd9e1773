#include "sha256.hpp"

#include <ombrel/core/fsutil.hpp>
#include <ombrel/core/posix_file.hpp>
#include <ombrel/core/utf8.hpp>

#include <fcntl.h>

#include <memory>

namespace ombrel {
namespace {

constexpr std::size_t k_chunk_size = 128 * 1024;

} // namespace

Result<std::string> sha256_file(const std::filesystem::path& path) {
  const UniqueFd fd = OMBREL_TRY_CONTEXT(open_fd(path, O_RDONLY), "open " + display_path(path));
  return sha256_file(fd, path);
}

Result<std::string> sha256_file(const UniqueFd& fd, const std::filesystem::path& path) {
  const auto buffer = std::make_unique_for_overwrite<std::byte[]>(k_chunk_size);
  Sha256 hash;
  for (bool advised = false;;) {
    const std::size_t count = OMBREL_TRY_CONTEXT(
        read_some(fd, std::span(buffer.get(), k_chunk_size)), "read " + display_path(path));
    if (count == 0) {
      break;
    }
    hash.update(std::span(buffer.get(), count));
    // Reading ahead further only helps a file that one read did not take
    // whole; for the many small files of a release the hint is a wasted call.
    if (!advised && count == k_chunk_size) {
      advise_sequential(fd);
      advised = true;
    }
  }
  return Sha256::hex(hash.finish());
}

} // namespace ombrel
