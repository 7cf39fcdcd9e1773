/*
 * Puts the index's chunk hashes in a set and reads the file from its current position in 1 MiB
 * steps through a chunker set up with the index's parameters. After each step, the chunks found so
 * far are filtered against the set and the found buffer is emptied.
 */
#include "local_chunks.hpp"

#include <ombrel/core/posix_file.hpp>
#include <ombrel/core/utf8.hpp>

#include <cstring>
#include <memory>
#include <unordered_set>

namespace ombrel::delta_client {
namespace {

constexpr std::size_t k_read_size = 1024 * 1024;

// The hash is already uniform: its first eight bytes are a good bucket key.
struct ChunkHashHasher {
  std::size_t operator()(const delta::ChunkHash& hash) const noexcept {
    std::uint64_t word = 0;
    // The copy of eight bytes avoids an unaligned read and needs each hash to hold at least eight
    // bytes.
    std::memcpy(&word, hash.data(), sizeof word);
    return static_cast<std::size_t>(word);
  }
};

using HashSet = std::unordered_set<delta::ChunkHash, ChunkHashHasher>;

// Moves the chunks of `found` the index wants and nothing kept has yet.
void keep_wanted(std::vector<delta::Chunk>& found, HashSet& wanted,
                 std::vector<delta::Chunk>& kept) {
  for (const delta::Chunk& chunk : found) {
    // Erase returns 1 only the first time a hash is met, so a chunk repeated in the file is kept
    // once, at its first offset.
    if (wanted.erase(chunk.hash) != 0) {
      kept.push_back(chunk);
    }
  }
  found.clear();
}

} // namespace

Result<std::vector<delta::Chunk>> local_chunks_in_index(const UniqueFd& fd,
                                                        const delta::ChunkIndex& index,
                                                        const std::filesystem::path& path) {
  HashSet wanted;
  wanted.reserve(index.chunks.size());
  for (const delta::Chunk& chunk : index.chunks) {
    wanted.insert(chunk.hash);
  }
  // The buffer is left uninitialised; only the first `count` bytes of each read reach the chunker.
  const auto buffer = std::make_unique_for_overwrite<std::byte[]>(k_read_size);
  delta::Chunker chunker(index.params);
  std::vector<delta::Chunk> found;
  std::vector<delta::Chunk> kept;
  advise_sequential(fd);
  for (;;) {
    const std::size_t count = OMBREL_TRY_CONTEXT(
        read_some(fd, std::span(buffer.get(), k_read_size)), "read " + display_path(path));
    if (count == 0) {
      break;
    }
    chunker.update(std::span(buffer.get(), count), found);
    keep_wanted(found, wanted, kept);
  }
  // Chunks added to `found` after the last read are filtered like the others.
  chunker.finish(found);
  keep_wanted(found, wanted, kept);
  return kept;
}

} // namespace ombrel::delta_client
