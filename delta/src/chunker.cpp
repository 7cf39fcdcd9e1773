#include "gear_table.hpp"

#include <ombrel/delta/chunker.hpp>

#include <xxhash.h>

#include <algorithm>
#include <bit>
#include <new>
#include <optional>

namespace ombrel::delta {
namespace {

// The top `bits` bits of a word. The gear hash shifts left once a byte, so
// its high bits depend on the most bytes (bit k on the last k + 1): testing
// them makes a cut depend on a window of content, not on one or two bytes.
std::uint64_t top_bits_mask(int bits) { return ~std::uint64_t{0} << (64 - bits); }

// One byte of the rolling hash. Written as h + h rather than a shift so the
// compiler may fold it into one address computation per byte.
inline std::uint64_t roll(std::uint64_t gear, std::uint8_t byte) {
  return gear + gear + k_gear_table[byte];
}

// Rolls `gear` over bytes[from, to) and returns the offset just past the
// first byte where no bit of `mask` is set, if any. Eight bytes a round: the
// only branch a byte costs is its mask test.
std::optional<std::size_t> find_cut(const std::uint8_t* bytes, std::size_t from, std::size_t to,
                                    std::uint64_t mask, std::uint64_t& gear) {
  std::uint64_t hash = gear;
  std::size_t i = from;
  for (; i + 8 <= to; i += 8) {
    for (std::size_t k = 0; k < 8; ++k) {
      hash = roll(hash, bytes[i + k]);
      if ((hash & mask) == 0) {
        gear = hash;
        return i + k + 1;
      }
    }
  }
  for (; i < to; ++i) {
    hash = roll(hash, bytes[i]);
    if ((hash & mask) == 0) {
      gear = hash;
      return i + 1;
    }
  }
  gear = hash;
  return std::nullopt;
}

} // namespace

struct Chunker::HashState {
  HashState() : state(XXH3_createState()) {
    if (state == nullptr) {
      throw std::bad_alloc();
    }
    XXH3_128bits_reset(state);
  }
  HashState(const HashState&) = delete;
  HashState& operator=(const HashState&) = delete;
  ~HashState() { XXH3_freeState(state); }

  XXH3_state_t* state;
};

Chunker::Chunker(const ChunkParams& params)
    : m_params(params), m_hash(std::make_unique<HashState>()) {
  // Normalized chunking: two bits harder than the average asks before it,
  // two bits easier after it, which narrows the spread of chunk sizes.
  const int avg_bits = std::countr_zero(params.avg_size);
  m_hard_mask = top_bits_mask(avg_bits + 2);
  m_easy_mask = top_bits_mask(avg_bits - 2);
}

Chunker::Chunker(Chunker&&) noexcept = default;
Chunker& Chunker::operator=(Chunker&&) noexcept = default;
Chunker::~Chunker() = default;

// Looks for a cut among `count` bytes that continue the current chunk past
// its minimum; returns how many bytes belong to the chunk, with `cut` set
// when the chunk ends after them.
std::size_t Chunker::scan(const std::uint8_t* bytes, std::size_t count, bool& cut) {
  const std::size_t hard_end =
      m_chunk_length < m_params.avg_size
          ? std::min<std::size_t>(count, m_params.avg_size - m_chunk_length)
          : 0;
  const std::size_t easy_end = std::min<std::size_t>(count, m_params.max_size - m_chunk_length);
  if (const auto end = find_cut(bytes, 0, hard_end, m_hard_mask, m_gear)) {
    cut = true;
    return *end;
  }
  if (const auto end = find_cut(bytes, hard_end, easy_end, m_easy_mask, m_gear)) {
    cut = true;
    return *end;
  }
  cut = m_chunk_length + easy_end == m_params.max_size;
  return easy_end;
}

void Chunker::update(std::span<const std::byte> bytes, std::vector<Chunk>& chunks) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    std::size_t taken = 0;
    bool cut = false;
    if (m_chunk_length < m_params.min_size) {
      taken = std::min<std::size_t>(left, m_params.min_size - m_chunk_length);
    } else {
      taken = scan(data, left, cut);
    }
    XXH3_128bits_update(m_hash->state, data, taken);
    m_chunk_length += static_cast<std::uint32_t>(taken);
    data += taken;
    left -= taken;
    if (cut) {
      end_chunk(chunks);
    }
  }
}

void Chunker::finish(std::vector<Chunk>& chunks) {
  if (m_chunk_length > 0) {
    end_chunk(chunks);
  }
  m_chunk_offset = 0;
}

void Chunker::end_chunk(std::vector<Chunk>& chunks) {
  XXH128_canonical_t canonical;
  XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(m_hash->state));
  Chunk chunk{.offset = m_chunk_offset, .length = m_chunk_length, .hash = {}};
  std::copy(std::begin(canonical.digest), std::end(canonical.digest), chunk.hash.begin());
  chunks.push_back(chunk);
  m_chunk_offset += m_chunk_length;
  m_chunk_length = 0;
  m_gear = 0;
  XXH3_128bits_reset(m_hash->state);
}

std::vector<Chunk> chunk_bytes(std::span<const std::byte> bytes, const ChunkParams& params) {
  Chunker chunker(params);
  std::vector<Chunk> chunks;
  chunker.update(bytes, chunks);
  chunker.finish(chunks);
  return chunks;
}

} // namespace ombrel::delta
