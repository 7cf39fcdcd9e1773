#include "sha256.hpp"

#include <new>

namespace ombrel {
namespace {

// With the default provider, SHA-256 fails only when OpenSSL cannot allocate.
void require(int openssl_result) {
  if (openssl_result != 1) {
    throw std::bad_alloc();
  }
}

// Fetched once: an implicit fetch on every initialisation would search the
// provider tables again for each file.
const EVP_MD* sha256_algorithm() {
  static const OpensslPtr<EVP_MD> algorithm(EVP_MD_fetch(nullptr, "SHA256", nullptr));
  if (!algorithm) {
    throw std::bad_alloc();
  }
  return algorithm.get();
}

} // namespace

Sha256::Sha256() : m_context(EVP_MD_CTX_new()) {
  if (!m_context) {
    throw std::bad_alloc();
  }
  require(EVP_DigestInit_ex(m_context.get(), sha256_algorithm(), nullptr));
}

void Sha256::update(std::span<const std::byte> bytes) {
  require(EVP_DigestUpdate(m_context.get(), bytes.data(), bytes.size()));
}

Sha256::Digest Sha256::finish() {
  Digest digest{};
  require(EVP_DigestFinal_ex(m_context.get(), digest.data(), nullptr));
  return digest;
}

std::string Sha256::hex(const Digest& digest) {
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(digest.size() * 2);
  for (const unsigned char byte : digest) {
    hex.push_back(k_digits[byte >> 4]);
    hex.push_back(k_digits[byte & 0xF]);
  }
  return hex;
}

} // namespace ombrel
