#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <memory>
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
  struct Free {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> m_context;
};

} // namespace ombrel
