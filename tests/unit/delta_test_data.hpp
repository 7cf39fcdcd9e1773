#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ombrel::test {

// Bytes that look random and are the same on every run: xorshift64* from `seed`.
inline std::vector<std::byte> random_bytes(std::size_t size, std::uint64_t seed) {
  std::vector<std::byte> bytes(size);
  std::uint64_t state = seed | 1;
  for (auto& byte : bytes) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    byte = static_cast<std::byte>((state * 0x2545F4914F6CDD1DULL) >> 56);
  }
  return bytes;
}

} // namespace ombrel::test
