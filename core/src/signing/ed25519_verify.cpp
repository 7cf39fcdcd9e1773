/*
 * Checks the signature's S scalar against the group order and runs OpenSSL's Ed25519 verifier. A
 * failure to set that verifier up is turned into an Error carrying OpenSSL's queued message.
 */
#include "ed25519.hpp"
#include <ombrel/core/openssl_handles.hpp>

#include <openssl/err.h>

#include <array>
#include <cstdint>
#include <string>

namespace ombrel::ed25519 {
namespace {

// L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::array<std::uint8_t, 32> k_group_order = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

const unsigned char* bytes_of(std::span<const std::byte> bytes) {
  return reinterpret_cast<const unsigned char*>(bytes.data());
}

Error verifier_setup_error() {
  std::array<char, 256> text{};
  // Takes and removes the earliest error in OpenSSL's thread queue; text longer than 255
  // characters is cut.
  ERR_error_string_n(ERR_get_error(), text.data(), text.size());
  return Error("set up Ed25519 verification", Error(text.data()));
}

} // namespace

bool scalar_is_reduced(Signature signature) {
  // S is the last 32 of the signature's 64 bytes.
  const auto scalar = signature.last<k_group_order.size()>();
  // Walks from the most significant byte (index 31) down, and the first differing byte decides. An
  // S equal to L in every byte falls through to false.
  for (std::size_t i = scalar.size(); i-- > 0;) {
    const auto byte = std::to_integer<std::uint8_t>(scalar[i]);
    if (byte != k_group_order[i]) {
      return byte < k_group_order[i];
    }
  }
  return false;
}

Result<bool> equation_holds(PublicKey key, Signature signature, std::string_view message) {
  const OpensslPtr<EVP_PKEY> public_key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(key), key.size()));
  const OpensslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  // Any of these three failing is a setup error, not a verdict about the signature.
  if (!public_key || !ctx ||
      EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, public_key.get()) != 1) {
    return fail(verifier_setup_error());
  }
  // Only a result of 1 counts as valid; 0 and negative results both become false.
  return EVP_DigestVerify(ctx.get(), bytes_of(signature), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

} // namespace ombrel::ed25519
