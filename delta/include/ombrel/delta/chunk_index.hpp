#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/delta/chunk_params.hpp>
#include <ombrel/delta/chunker.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The index of a blob's chunks, served beside the blob. Binary, little-endian:
//   header   "OMBRCHK\x01", u32 format (1), u32 flags (0), u64 blob size,
//            32-byte blob SHA-256, u32 min, avg and max chunk size, u32 count
//   entries  count x { u32 length, 16-byte chunk hash }
//   trailer  SHA-256 of every byte before it
// The trailer catches damage, not forgery: nothing signs an index, so a
// reader takes it as untrusted input and a file built from it counts only
// once its whole SHA-256 matches the manifest.
namespace ombrel::delta {

inline constexpr std::size_t k_index_header_size = 72;
inline constexpr std::size_t k_index_entry_size = 20;
inline constexpr std::size_t k_index_trailer_size = 32;
// No index describes more chunks: 320 MiB of entries, a blob of terabytes.
inline constexpr std::uint32_t k_max_chunk_count = 1U << 24;

struct ChunkIndex {
  std::uint64_t blob_size = 0;
  // 64 lower-case hex digits, as the manifest spells a file's digest.
  std::string blob_sha256;
  ChunkParams params;
  // In blob order; each offset is the sum of the lengths before it.
  std::vector<Chunk> chunks;

  friend bool operator==(const ChunkIndex&, const ChunkIndex&) = default;
};

// What the reader holds an index to: the manifest entry (or blob) it serves.
struct BlobIdentity {
  std::string_view sha256;
  std::uint64_t size = 0;
};

// The size in bytes of an index of `chunk_count` chunks.
[[nodiscard]] constexpr std::uint64_t chunk_index_size(std::uint64_t chunk_count) {
  return k_index_header_size + k_index_entry_size * chunk_count + k_index_trailer_size;
}

// No index the reader accepts for a blob of `blob_size` bytes is longer (every
// chunk but the last holds at least k_smallest_min_size bytes): a reader need
// not take more from a file or a server.
[[nodiscard]] constexpr std::uint64_t max_chunk_index_size(std::uint64_t blob_size) {
  const std::uint64_t most_chunks = blob_size / k_smallest_min_size + 1;
  return chunk_index_size(most_chunks < k_max_chunk_count ? most_chunks : k_max_chunk_count);
}

// The index's bytes; refused when `index.blob_sha256` is not 64 lower-case
// hex digits or there are more than k_max_chunk_count chunks.
[[nodiscard]] Result<std::vector<std::byte>> write_chunk_index(const ChunkIndex& index);

// Reads an index strictly: the exact length for its count, the trailer, the
// format and flags, usable parameters, the blob it describes being `blob`,
// and chunks that cover the blob exactly, each within [min, max] bytes but
// the last, which may be shorter than min. Anything else is refused.
[[nodiscard]] Result<ChunkIndex> read_chunk_index(std::span<const std::byte> bytes,
                                                  const BlobIdentity& blob);

// The index of the blob `fd` holds open (read from its position to the end)
// with the parameters chunk_params_for() picks for `blob.size`; refused when
// the file does not hold exactly `blob.size` bytes. Read errors name `path`.
[[nodiscard]] Result<ChunkIndex> index_blob(const UniqueFd& fd, const BlobIdentity& blob,
                                            const std::filesystem::path& path);

} // namespace ombrel::delta
