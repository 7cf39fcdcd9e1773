/*
 * Serializes a chunk index into the little-endian layout that the reader parses. The layout is the
 * magic, the format, zero flags, the blob size and raw digest, the three chunk sizes and the chunk
 * count. Each chunk's length and hash follow, then the SHA-256 of everything before. Offsets are
 * not written, because the reader rebuilds them from the lengths, so the chunks must run back to
 * back from zero.
 */
#include "index_format.hpp"

#include <ombrel/delta/chunk_index.hpp>

#include <string>

namespace ombrel::delta {
namespace {

class LittleEndianWriter {
public:
  explicit LittleEndianWriter(std::vector<std::byte>& out) : m_out(out) {}

  void bytes(std::span<const std::byte> bytes) {
    m_out.insert(m_out.end(), bytes.begin(), bytes.end());
  }
  void bytes(std::span<const std::uint8_t> bytes) { this->bytes(std::as_bytes(bytes)); }
  void u32(std::uint32_t value) { integer(value, 4); }
  void u64(std::uint64_t value) { integer(value, 8); }

private:
  // Writes the low `size` bytes, least significant first: 513 as a u32 becomes 01 02 00 00.
  void integer(std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) {
      m_out.push_back(static_cast<std::byte>(value >> (8 * i)));
    }
  }

  std::vector<std::byte>& m_out;
};

} // namespace

Result<std::vector<std::byte>> write_chunk_index(const ChunkIndex& index) {
  // The digest is stored as 32 raw bytes, so text that does not decode back to them is refused
  // rather than written.
  const auto blob_digest = index_format::from_hex(index.blob_sha256);
  if (!blob_digest) {
    return fail("blob digest \"" + index.blob_sha256 + "\" is not 64 lower-case hex digits");
  }
  // The count is written as 32 bits, and the reader refuses any count above k_max_chunk_count.
  if (index.chunks.size() > k_max_chunk_count) {
    return fail("a chunk index holds at most " + std::to_string(k_max_chunk_count) +
                " chunks, not " + std::to_string(index.chunks.size()));
  }
  std::vector<std::byte> out;
  out.reserve(chunk_index_size(index.chunks.size()));
  LittleEndianWriter writer(out);
  writer.bytes(index_format::k_magic);
  writer.u32(index_format::k_format);
  // The flags are always zero, because the reader refuses any other value.
  writer.u32(0);
  writer.u64(index.blob_size);
  writer.bytes(*blob_digest);
  writer.u32(index.params.min_size);
  writer.u32(index.params.avg_size);
  writer.u32(index.params.max_size);
  writer.u32(static_cast<std::uint32_t>(index.chunks.size()));
  for (const Chunk& chunk : index.chunks) {
    writer.u32(chunk.length);
    writer.bytes(chunk.hash);
  }
  // Hashes `out` as written so far, so the trailer covers every byte before it.
  writer.bytes(index_format::sha256_of(out));
  return out;
}

} // namespace ombrel::delta
