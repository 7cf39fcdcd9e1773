/*
 * Checks streamed bytes against the index chunk by chunk, hashing with XXH3-128. take feeds each
 * run of bytes into the current chunk and calls begin_chunk_at whenever the offset does not
 * continue that chunk. It compares the digest with the listed hash once the chunk's last byte
 * arrives. Completing a chunk clears m_in_chunk, so finish only has to see whether a chunk is
 * still open.
 */
#include <ombrel/delta_client/chunk_verifier.hpp>

#include <xxhash.h>

#include <algorithm>
#include <new>

namespace ombrel::delta_client {

// XXH3-128 in its canonical byte order, as the index lists it.
struct ChunkVerifier::Hasher {
  // XXH3_createState returns null when allocation fails; throwing keeps `state` non-null for every
  // other member.
  Hasher() : state(XXH3_createState()) {
    if (state == nullptr) {
      throw std::bad_alloc();
    }
  }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  ~Hasher() { XXH3_freeState(state); }

  void reset() { XXH3_128bits_reset(state); }
  void update(std::span<const std::byte> bytes) {
    XXH3_128bits_update(state, bytes.data(), bytes.size());
  }
  [[nodiscard]] delta::ChunkHash digest() const {
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state));
    delta::ChunkHash hash{};
    // The canonical form is big-endian, so its bytes compare directly with the hash the index
    // lists.
    std::copy_n(canonical.digest, hash.size(), hash.begin());
    return hash;
  }

  XXH3_state_t* state;
};

ChunkVerifier::ChunkVerifier(std::span<const delta::Chunk> chunks, std::size_t tolerated_mismatches)
    : m_chunks(chunks), m_mismatches_left(tolerated_mismatches),
      m_hasher(std::make_unique<Hasher>()) {}

ChunkVerifier::~ChunkVerifier() = default;

Status ChunkVerifier::begin_chunk_at(std::uint64_t offset) {
  // Bytes that jump elsewhere while a chunk is half hashed are an error, not a new start.
  if (m_in_chunk) {
    return fail("bytes at " + std::to_string(offset) + " arrived before chunk " +
                std::to_string(m_current) + " was complete");
  }
  // lower_bound needs chunks sorted by offset, and only an exact chunk start is accepted: with
  // chunks at 0 and 4096, bytes at 100 fail.
  const auto found = std::ranges::lower_bound(m_chunks, offset, {}, &delta::Chunk::offset);
  if (found == m_chunks.end() || found->offset != offset) {
    return fail("bytes at " + std::to_string(offset) + " start no chunk of the index");
  }
  m_current = static_cast<std::size_t>(found - m_chunks.begin());
  m_hashed = 0;
  m_in_chunk = true;
  m_hasher->reset();
  return {};
}

Status ChunkVerifier::take(std::uint64_t offset, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    if (!m_in_chunk || offset != m_chunks[m_current].offset + m_hashed) {
      OMBREL_TRY(begin_chunk_at(offset));
    }
    const delta::Chunk& chunk = m_chunks[m_current];
    // A run may end mid-chunk or span several chunks; count takes only what the current chunk
    // still lacks, and the loop carries the rest into the next one.
    const auto count =
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk.length - m_hashed, bytes.size()));
    m_hasher->update(bytes.first(count));
    m_hashed += count;
    offset += count;
    bytes = bytes.subspan(count);
    if (m_hashed == chunk.length) {
      m_in_chunk = false;
      if (m_hasher->digest() != chunk.hash) {
        // A mismatch within the allowance is spent and the bytes are accepted; with one tolerated,
        // the second bad chunk fails.
        if (m_mismatches_left > 0) {
          --m_mismatches_left;
          continue;
        }
        return fail("the " + std::to_string(chunk.length) + " bytes at " +
                    std::to_string(chunk.offset) + " do not have the hash the index lists");
      }
    }
  }
  return {};
}

Status ChunkVerifier::finish() const {
  if (m_in_chunk) {
    return fail("chunk at " + std::to_string(m_chunks[m_current].offset) + " ended after " +
                std::to_string(m_hashed) + " of its " + std::to_string(m_chunks[m_current].length) +
                " bytes");
  }
  return {};
}

} // namespace ombrel::delta_client
