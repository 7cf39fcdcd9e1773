#pragma once

#include <cstdint>

namespace ombrel::delta {

// The sizes a chunker cuts by. A chunk ends where the rolling hash says so,
// never before `min_size` bytes and never after `max_size`; the hash is
// tuned so chunks come out near `avg_size`. Every chunk but a file's last is
// at least `min_size` long.
struct ChunkParams {
  std::uint32_t min_size = 0;
  std::uint32_t avg_size = 0;
  std::uint32_t max_size = 0;

  friend bool operator==(const ChunkParams&, const ChunkParams&) = default;
};

// The largest chunk any index may describe; bounds what a reader holds.
inline constexpr std::uint32_t k_largest_max_size = 16U * 1024 * 1024;
// Below this the rolling hash has too few bytes behind a cut to be content's.
inline constexpr std::uint32_t k_smallest_min_size = 64;

// The parameters for a blob of `blob_size` bytes: an average near
// blob_size / 16384 (so an index stays a small, bounded fraction of its blob),
// a power of two clamped to [8 KiB, 256 KiB]; min = avg / 4, max = avg * 4.
[[nodiscard]] ChunkParams chunk_params_for(std::uint64_t blob_size);

// Whether a chunker can cut by `params`: powers of two with
// k_smallest_min_size <= min <= avg <= max <= k_largest_max_size.
[[nodiscard]] bool usable(const ChunkParams& params);

} // namespace ombrel::delta
