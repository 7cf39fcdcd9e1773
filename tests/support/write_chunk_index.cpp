// Writes the chunk index of one file, as a patch server keeps it beside the
// blob, for end-to-end tests that serve releases without the publisher:
//
//   write_chunk_index BLOB INDEX [CHUNK]
//
// CHUNK, a power of two, makes every chunk that long, as a hostile index
// might.
#include <ombrel/core/fsutil.hpp>
#include <ombrel/core/posix_file.hpp>
#include <ombrel/core/posix_path.hpp>
#include <ombrel/delta/chunk_index.hpp>

#include <fcntl.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

ombrel::Status write_index(const char* blob, const char* out, std::uint32_t chunk) {
  const std::string sha256 = OMBREL_TRY(ombrel::sha256_file(blob));
  const ombrel::UniqueFd fd = OMBREL_TRY(ombrel::open_fd(blob, O_RDONLY));
  const std::uint64_t size = OMBREL_TRY(ombrel::fd_metadata(fd)).size;
  ombrel::delta::ChunkIndex index =
      OMBREL_TRY(ombrel::delta::index_blob(fd, {.sha256 = sha256, .size = size}, blob));
  if (chunk != 0) {
    index.params = {.min_size = chunk, .avg_size = chunk, .max_size = chunk};
    const ombrel::UniqueFd again = OMBREL_TRY(ombrel::open_fd(blob, O_RDONLY));
    index.chunks = OMBREL_TRY(ombrel::delta::chunk_file(again, index.params, blob));
  }
  const std::vector<std::byte> bytes = OMBREL_TRY(ombrel::delta::write_chunk_index(index));
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  if (!file.flush()) {
    return ombrel::fail(std::string("cannot write ") + out);
  }
  return {};
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fputs("usage: write_chunk_index BLOB INDEX [CHUNK]\n", stderr);
    return 2;
  }
  const auto chunk = argc == 4 ? static_cast<std::uint32_t>(std::stoul(argv[3])) : 0U;
  if (const ombrel::Status written = write_index(argv[1], argv[2], chunk); !written) {
    std::fprintf(stderr, "write_chunk_index: %s\n", written.error().message().c_str());
    return 1;
  }
  return 0;
}
