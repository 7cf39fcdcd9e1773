/*
 * Implements the helpers that the index writer and reader share. They are a one-call SHA-256
 * through OpenSSL's EVP interface, and the conversion between a digest and its 64 lower-case hex
 * digits.
 */
#include "index_format.hpp"

#include <openssl/evp.h>

#include <new>

namespace ombrel::delta::index_format {
namespace {

constexpr char k_digits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

} // namespace

Sha256Digest sha256_of(std::span<const std::byte> bytes) {
  Sha256Digest digest{};
  // EVP_Digest returns 1 on success. The length output is passed as null because a SHA-256 digest
  // always fills the 32-byte array.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, EVP_sha256(), nullptr) != 1) {
    // Only an allocation can fail here; treat it as the allocator would.
    throw std::bad_alloc();
  }
  return digest;
}

std::string to_hex(const Sha256Digest& digest) {
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (const std::uint8_t byte : digest) {
    hex.push_back(k_digits[byte >> 4]);
    hex.push_back(k_digits[byte & 0xF]);
  }
  return hex;
}

std::optional<Sha256Digest> from_hex(std::string_view hex) {
  Sha256Digest digest{};
  // Checking the length first lets the loop read two characters per byte without further bounds
  // checks.
  if (hex.size() != digest.size() * 2) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < digest.size(); ++i) {
    const int high = hex_value(hex[2 * i]);
    // Upper-case digits give -1 from hex_value, so they are refused like any other non-hex
    // character.
    const int low = hex_value(hex[2 * i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    // For example, "ab" gives 10 << 4 | 11 = 0xab.
    digest[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return digest;
}

} // namespace ombrel::delta::index_format
