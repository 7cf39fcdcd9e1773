#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

// The pieces of the index format the writer and the reader share.
namespace ombrel::delta::index_format {

inline constexpr std::array<std::byte, 8> k_magic = {std::byte{'O'}, std::byte{'M'}, std::byte{'B'},
                                                     std::byte{'R'}, std::byte{'C'}, std::byte{'H'},
                                                     std::byte{'K'}, std::byte{0x01}};
inline constexpr std::uint32_t k_format = 1;

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 of `bytes`, in one call.
[[nodiscard]] Sha256Digest sha256_of(std::span<const std::byte> bytes);

// A digest as 64 lower-case hex digits, and back (nothing for any other text).
[[nodiscard]] std::string to_hex(const Sha256Digest& digest);
[[nodiscard]] std::optional<Sha256Digest> from_hex(std::string_view hex);

} // namespace ombrel::delta::index_format
