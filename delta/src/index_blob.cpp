/*
 * Builds a blob's chunk index from an open file, choosing chunk sizes from the blob's stated size.
 * It fails when the file's bytes do not match that size.
 */
#include <ombrel/core/utf8.hpp>
#include <ombrel/delta/chunk_index.hpp>

namespace ombrel::delta {

Result<ChunkIndex> index_blob(const UniqueFd& fd, const BlobIdentity& blob,
                              const std::filesystem::path& path) {
  ChunkIndex index{.blob_size = blob.size,
                   .blob_sha256 = std::string(blob.sha256),
                   .params = chunk_params_for(blob.size),
                   .chunks = {}};
  index.chunks = OMBREL_TRY(chunk_file(fd, index.params, path));
  // Chunks run back to back from offset zero, so the last one's end is the number of bytes read.
  // An empty file has no chunks and gives 0.
  const std::uint64_t read =
      index.chunks.empty() ? 0 : index.chunks.back().offset + index.chunks.back().length;
  if (read != blob.size) {
    return fail(display_path(path) + " holds " + std::to_string(read) + " bytes, not " +
                std::to_string(blob.size));
  }
  return index;
}

} // namespace ombrel::delta
