#include <ombrel/core/posix_file.hpp>
#include <ombrel/core/utf8.hpp>
#include <ombrel/delta/chunker.hpp>

namespace ombrel::delta {
namespace {

// Large enough that a read's cost is lost in the hashing, small enough that a
// chunker's memory is the same for a file of any size.
constexpr std::size_t k_read_size = 1024 * 1024;

} // namespace

Result<std::vector<Chunk>> chunk_file(const UniqueFd& fd, const ChunkParams& params,
                                      const std::filesystem::path& path) {
  const auto buffer = std::make_unique_for_overwrite<std::byte[]>(k_read_size);
  Chunker chunker(params);
  std::vector<Chunk> chunks;
  advise_sequential(fd);
  for (;;) {
    const std::size_t count = OMBREL_TRY_CONTEXT(
        read_some(fd, std::span(buffer.get(), k_read_size)), "read " + display_path(path));
    if (count == 0) {
      break;
    }
    chunker.update(std::span(buffer.get(), count), chunks);
  }
  chunker.finish(chunks);
  return chunks;
}

} // namespace ombrel::delta
