/*
 * Parses a serialized chunk index and checks it against the blob it should describe.
 * read_chunk_index checks the header, then the total length that the claimed chunk count implies,
 * then the SHA-256 trailer. Only after that does it check the parameters, the blob identity and
 * each entry. LittleEndianReader walks the bytes in order and checks no bounds itself, so every
 * read relies on the size checks made before it. Entries carry only lengths, and read_chunks
 * rebuilds the offsets by summing them.
 */
#include "index_format.hpp"

#include <ombrel/delta/chunk_index.hpp>

#include <algorithm>
#include <string>

namespace ombrel::delta {
namespace {

// Reads fields in order from bytes whose length the caller has checked.
class LittleEndianReader {
public:
  explicit LittleEndianReader(std::span<const std::byte> bytes) : m_bytes(bytes) {}

  // Returns a view of the next `count` bytes and moves past them. The caller must have made sure
  // they exist.
  std::span<const std::byte> bytes(std::size_t count) {
    const auto taken = m_bytes.subspan(m_position, count);
    m_position += count;
    return taken;
  }
  std::uint32_t u32() { return static_cast<std::uint32_t>(integer(4)); }
  std::uint64_t u64() { return integer(8); }

private:
  // Byte i goes to bits 8i and up, so the bytes 01 02 00 00 read as a u32 give 0x0201 = 513.
  std::uint64_t integer(std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
      value |= std::to_integer<std::uint64_t>(m_bytes[m_position + i]) << (8 * i);
    }
    m_position += size;
    return value;
  }

  std::span<const std::byte> m_bytes;
  std::size_t m_position = 0;
};

// `out` must be at least as long as `bytes`. Each byte is stored as its numeric value.
void copy_into(std::span<const std::byte> bytes, std::span<std::uint8_t> out) {
  std::ranges::transform(bytes, out.begin(),
                         [](std::byte b) { return std::to_integer<std::uint8_t>(b); });
}

std::string text(std::uint64_t value) { return std::to_string(value); }

Status check_params(const ChunkParams& params) {
  if (!usable(params)) {
    return fail("chunk sizes out of range: minimum " + text(params.min_size) + ", average " +
                text(params.avg_size) + ", maximum " + text(params.max_size));
  }
  return {};
}

// to_hex writes lower case, so the digest only matches a blob.sha256 that is also in lower case.
Status check_blob(const ChunkIndex& index, const BlobIdentity& blob) {
  if (index.blob_size != blob.size) {
    return fail("describes a blob of " + text(index.blob_size) + " bytes, not " + text(blob.size));
  }
  if (index.blob_sha256 != blob.sha256) {
    return fail("describes blob " + index.blob_sha256 + ", not " + std::string(blob.sha256));
  }
  return {};
}

// Reads the entries, whose count the header gave and the length confirmed.
Status read_chunks(LittleEndianReader& reader, std::uint32_t count, ChunkIndex& index) {
  // `count` is already bounded by k_max_chunk_count and by the exact-length check, so this reserve
  // is bounded too.
  index.chunks.reserve(count);
  std::uint64_t offset = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    Chunk chunk{.offset = offset, .length = reader.u32(), .hash = {}};
    copy_into(reader.bytes(chunk.hash.size()), chunk.hash);
    const bool last = i + 1 == count;
    // Every chunk but the last must be min_size to max_size bytes long, and the last may be as
    // short as 1 byte. For example, with min 2048 a final entry of 100 bytes passes but a middle
    // one fails.
    if (chunk.length > index.params.max_size || chunk.length == 0 ||
        (!last && chunk.length < index.params.min_size)) {
      return fail("chunk " + text(i) + " is " + text(chunk.length) + " bytes long, outside " +
                  (last ? "1" : text(index.params.min_size)) + " to " +
                  text(index.params.max_size));
    }
    offset += chunk.length;
    // Stops at the first entry that runs past the blob instead of summing all of them first.
    if (offset > index.blob_size) {
      return fail("chunks reach past the blob's " + text(index.blob_size) + " bytes");
    }
    index.chunks.push_back(chunk);
  }
  // Together with the check above, this makes the entries tile [0, blob_size) exactly.
  if (offset != index.blob_size) {
    return fail("chunks cover " + text(offset) + " of the blob's " + text(index.blob_size) +
                " bytes");
  }
  return {};
}

} // namespace

Result<ChunkIndex> read_chunk_index(std::span<const std::byte> bytes, const BlobIdentity& blob) {
  // Anything shorter than an index with no chunks cannot hold even the fixed fields read next.
  if (bytes.size() < chunk_index_size(0)) {
    return fail("chunk index is " + text(bytes.size()) + " bytes, too short for any index");
  }
  LittleEndianReader reader(bytes);
  if (!std::ranges::equal(reader.bytes(index_format::k_magic.size()), index_format::k_magic)) {
    return fail("not a chunk index: wrong magic");
  }
  if (const std::uint32_t format = reader.u32(); format != index_format::k_format) {
    return fail("chunk index format " + text(format) + " is not supported");
  }
  if (const std::uint32_t flags = reader.u32(); flags != 0) {
    return fail("chunk index has unknown flags " + text(flags));
  }
  ChunkIndex index;
  index.blob_size = reader.u64();
  index_format::Sha256Digest blob_digest{};
  copy_into(reader.bytes(blob_digest.size()), blob_digest);
  index.blob_sha256 = index_format::to_hex(blob_digest);
  index.params.min_size = reader.u32();
  index.params.avg_size = reader.u32();
  index.params.max_size = reader.u32();
  const std::uint32_t count = reader.u32();
  // A chunk is at least one byte, so more chunks than blob bytes cannot be right. Bounding the
  // count also bounds the size that chunk_index_size computes from it.
  if (count > k_max_chunk_count || count > index.blob_size) {
    return fail("chunk index claims " + text(count) + " chunks for " + text(index.blob_size) +
                " bytes");
  }
  if (bytes.size() != chunk_index_size(count)) {
    return fail("chunk index is " + text(bytes.size()) + " bytes, not " +
                text(chunk_index_size(count)) + " for " + text(count) + " chunks");
  }
  // The trailer is the SHA-256 of every byte before it, matching the writer. It is checked before
  // any field past the header is trusted.
  const auto body = bytes.first(bytes.size() - k_index_trailer_size);
  const auto trailer = index_format::sha256_of(body);
  if (!std::ranges::equal(std::as_bytes(std::span(trailer)), bytes.last(k_index_trailer_size))) {
    return fail("chunk index is damaged: its checksum does not match");
  }
  // Parameters are checked before the entries, because read_chunks uses min_size and max_size as
  // its bounds.
  OMBREL_TRY_CONTEXT(check_params(index.params), "chunk index has unusable parameters");
  OMBREL_TRY_CONTEXT(check_blob(index, blob), "chunk index is for another blob");
  OMBREL_TRY_CONTEXT(read_chunks(reader, count, index), "chunk index has bad chunks");
  return index;
}

} // namespace ombrel::delta
