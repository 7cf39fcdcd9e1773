#pragma once

#include <ombrel/core/directory_handle.hpp>
#include <ombrel/core/error.hpp>
#include <ombrel/delta/chunker.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::publish {

// Blobs of at least this many bytes get a chunk index unless told otherwise:
// below it a delta saves too little to pay for the index's request.
inline constexpr std::uint64_t k_default_chunk_index_min_size = 1024 * 1024;

enum class ChunkIndexState { absent, sound, unsound };

struct ChunkIndexCheck {
  ChunkIndexState state = ChunkIndexState::absent;
  // Why it is unsound, for a report.
  std::string problem;
};

// Whether a check also chunks the blob again and compares: the full proof,
// for verify; without it only the index itself is read.
enum class Rechunk { no, yes };

// What blobs_dir/{sha256}.chunks holds: nothing, an index that reads strictly
// as one of the blob with this digest and size (and, with Rechunk::yes, whose
// chunks are the blob's, which must then be intact), or anything else. Never
// follows a link or waits on a FIFO. `blobs` is blobs_dir held open.
[[nodiscard]] Result<ChunkIndexCheck> inspect_chunk_index(const DirectoryHandle& blobs,
                                                          const std::filesystem::path& blobs_dir,
                                                          std::string_view sha256,
                                                          std::uint64_t size, Rechunk rechunk);

// inspect_chunk_index(..., Rechunk::no) that also hands over the bytes it
// read, when sound: what goes on elsewhere is what was checked.
struct CheckedChunkIndex {
  ChunkIndexCheck check;
  std::vector<std::byte> bytes;
};
[[nodiscard]] Result<CheckedChunkIndex>
read_chunk_index_file(const DirectoryHandle& blobs, const std::filesystem::path& blobs_dir,
                      std::string_view sha256, std::uint64_t size);

// Writes blobs_dir/{sha256}.chunks for the blob, chunked from `contents` when
// the caller holds them, otherwise read from the blob itself. Written as a
// BlobTemporary and renamed, not synced: the blobs' one file-system sync
// makes it durable with them.
[[nodiscard]] Status write_chunk_index_file(const DirectoryHandle& blobs,
                                            const std::filesystem::path& blobs_dir,
                                            std::string_view sha256, std::uint64_t size,
                                            std::optional<std::span<const std::byte>> contents);

// Chunks a blob's bytes as they stream past (while the blob is copied), so
// that writing its index needs no read of its own.
class ChunkIndexBuilder {
public:
  explicit ChunkIndexBuilder(std::uint64_t blob_size);

  void update(std::span<const std::byte> bytes);
  // Writes blobs_dir/{sha256}.chunks as write_chunk_index_file does, from the
  // bytes seen, which must have been the blob's, all of them.
  [[nodiscard]] Status write(const DirectoryHandle& blobs, const std::filesystem::path& blobs_dir,
                             std::string_view sha256) &&;

private:
  std::uint64_t m_blob_size;
  delta::ChunkParams m_params;
  delta::Chunker m_chunker;
  std::vector<delta::Chunk> m_chunks;
};

// The index's name in the blobs directory: "{sha256}.chunks".
[[nodiscard]] std::string chunk_index_file_name(std::string_view sha256);

// Keeps an index that reads as the blob's, writes one in place of anything
// else; true when it wrote one.
[[nodiscard]] Result<bool> ensure_chunk_index(const DirectoryHandle& blobs,
                                              const std::filesystem::path& blobs_dir,
                                              std::string_view sha256, std::uint64_t size,
                                              std::optional<std::span<const std::byte>> contents);

} // namespace ombrel::publish
