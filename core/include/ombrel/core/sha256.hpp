#pragma once

#include <ombrel/core/openssl_handles.hpp>

#include <array>
#include <cstddef>
#include <span>
#include <string>

namespace ombrel {

// Incremental SHA-256 through OpenSSL, which picks the CPU's SHA instructions
// where they exist; for bytes that are not read from one file in order.
class Sha256 {
public:
  using Digest = std::array<unsigned char, 32>;

  Sha256();
  void update(std::span<const std::byte> bytes);
  [[nodiscard]] Digest finish();
  // 64 lower-case hex digits, as manifests spell a digest.
  [[nodiscard]] static std::string hex(const Digest& digest);

private:
  OpensslPtr<EVP_MD_CTX> m_context;
};

} // namespace ombrel
