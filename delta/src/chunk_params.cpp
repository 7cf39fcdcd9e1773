/*
 * Picks the chunk sizes for a blob from its size and checks chunk sizes given from elsewhere.
 * chunk_params_for aims at about 16384 chunks a blob. It rounds the average chunk size to a power
 * of two, clamps it to 8 KiB to 256 KiB, and sets the minimum to a quarter of the average and the
 * maximum to four times it.
 */
#include <ombrel/delta/chunk_params.hpp>

#include <algorithm>
#include <bit>

namespace ombrel::delta {
namespace {

constexpr std::uint64_t k_chunks_per_blob = 16384;
constexpr std::uint64_t k_smallest_avg = 8 * 1024;
constexpr std::uint64_t k_largest_avg = 256 * 1024;

// The power of two nearest `value` on a logarithmic scale (from 2^k up to
// 1.5 * 2^k rounds down).
std::uint64_t nearest_power_of_two(std::uint64_t value) {
  if (value <= 1) {
    return 1;
  }
  const std::uint64_t below = std::bit_floor(value);
  // For example, 12000 has below = 8192, and 3808 < 4096 gives 8192. 12288 gives 16384.
  return value - below < below / 2 ? below : below * 2;
}

} // namespace

ChunkParams chunk_params_for(std::uint64_t blob_size) {
  // For example, a 1 GiB blob gives 65536, so min 16 KiB and max 256 KiB. A 100 KB blob gives 6,
  // which is raised to 8 KiB. The largest blobs get more chunks than 16384 once the clamp holds.
  const std::uint64_t avg = std::clamp(nearest_power_of_two(blob_size / k_chunks_per_blob),
                                       k_smallest_avg, k_largest_avg);
  return ChunkParams{.min_size = static_cast<std::uint32_t>(avg / 4),
                     .avg_size = static_cast<std::uint32_t>(avg),
                     .max_size = static_cast<std::uint32_t>(avg * 4)};
}

bool usable(const ChunkParams& params) {
  return std::has_single_bit(params.min_size) && std::has_single_bit(params.avg_size) &&
         std::has_single_bit(params.max_size) && params.min_size >= k_smallest_min_size &&
         params.min_size <= params.avg_size && params.avg_size <= params.max_size &&
         params.max_size <= k_largest_max_size;
}

} // namespace ombrel::delta
