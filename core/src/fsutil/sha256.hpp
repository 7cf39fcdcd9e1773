#pragma once

#include <ombrel/core/openssl_handles.hpp>

#include <array>
#include <cstddef>
#include <span>

namespace ombrel {

// Incremental SHA-256 through OpenSSL, which picks the CPU's SHA instructions
// where they exist.
class Sha256 {
public:
  using Digest = std::array<unsigned char, 32>;

  Sha256();
  void update(std::span<const std::byte> bytes);
  [[nodiscard]] Digest finish();

private:
  OpensslPtr<EVP_MD_CTX> m_context;
};

} // namespace ombrel
