#pragma once

#include <ombrel/core/error.hpp>

#include <cstddef>
#include <span>
#include <string_view>

// The pieces of Ed25519 verification (RFC 8032, pure, non-strict) that the
// library's verifier does not report apart: it answers every refusal alike, so
// a key that is no curve point and an S that is not reduced are found here
// first, and whatever it refuses afterwards is the failed equation.
namespace ombrel::ed25519 {

inline constexpr std::size_t k_public_key_size = 32;
inline constexpr std::size_t k_signature_size = 64;

using PublicKey = std::span<const std::byte, k_public_key_size>;
using Signature = std::span<const std::byte, k_signature_size>;

// Whether the key decodes to a point of the curve. Leniently: y at or above
// the field prime is taken modulo the prime, and a set sign bit with x = 0 is
// accepted, so decoding fails only when no x exists for y.
[[nodiscard]] bool public_key_decompresses(PublicKey key);

// Whether S, the signature's second half read little-endian, is below the
// group order L.
[[nodiscard]] bool scalar_is_reduced(Signature signature);

// Whether [S]B - [k]A encodes to exactly R, with k = SHA-512(R || A || message)
// mod L. Small-order keys are not refused. Meant for a key that decompresses
// and a reduced S; an error means the verifier itself could not be set up.
[[nodiscard]] Result<bool> equation_holds(PublicKey key, Signature signature,
                                          std::string_view message);

} // namespace ombrel::ed25519
