#pragma once

#include <array>
#include <cstdint>

namespace ombrel::delta {

// The rolling hash's 256 random words, one per byte value. Publisher and
// client must cut at the same places, so the table is fixed for all time:
// SplitMix64 from a fixed seed, computed at compile time.
inline constexpr std::array<std::uint64_t, 256> k_gear_table = [] {
  std::array<std::uint64_t, 256> table{};
  std::uint64_t state = 0x2545F4914F6CDD1DULL;
  for (auto& word : table) {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t mixed = state;
    mixed = (mixed ^ (mixed >> 30)) * 0xBF58476D1CE4E5B9ULL;
    mixed = (mixed ^ (mixed >> 27)) * 0x94D049BB133111EBULL;
    word = mixed ^ (mixed >> 31);
  }
  return table;
}();

} // namespace ombrel::delta
