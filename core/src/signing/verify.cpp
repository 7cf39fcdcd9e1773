/*
 * Checks a manifest's Ed25519 signature in a fixed order: algorithm name, exact key text, decoded
 * sizes of key and signature, and key decompression. It then builds the canonical manifest bytes,
 * checks that S is reduced and tests the equation. The first refusal returns, each with its own
 * error chain.
 */
#include <ombrel/core/signing.hpp>

#include "ed25519.hpp"

#include <string>

namespace ombrel {
namespace {

constexpr std::string_view k_algorithm = "ed25519";
constexpr std::string_view k_untrusted_key = "manifest was signed by an untrusted public key";
constexpr std::string_view k_trusted_key_label = "trusted public key";
constexpr std::string_view k_signature_label = "manifest signature";
constexpr std::string_view k_verification_failed = "manifest signature verification failed";
constexpr std::string_view k_not_a_point = "Cannot decompress Edwards point";
constexpr std::string_view k_scalar_not_reduced = "Cannot use scalar with high-bit set";
constexpr std::string_view k_equation_failed = "Verification equation was not satisfied";

// The verifier's own report: "signature error: {reason}" above the bare reason.
Error signature_error(std::string_view reason) {
  // The reason appears twice: once as the innermost error and once, prefixed, as context above it.
  return Error(std::string(reason)).context("signature error: " + std::string(reason));
}

Error verification_failed(std::string_view reason) {
  // A failed equation thus reads "manifest signature verification failed" over "signature error:
  // Verification equation was not satisfied" over the bare reason.
  return signature_error(reason).context(std::string(k_verification_failed));
}

} // namespace

Result<std::vector<std::byte>> decode_fixed(std::string_view text, std::string_view label,
                                            std::size_t byte_count) {
  auto bytes = OMBREL_TRY_CONTEXT(decode_base64(text), "decode base64 " + std::string(label));
  // Valid base64 of the wrong length is refused with both counts. For example, 48 unpadded
  // characters decode to 36 bytes, giving "trusted public key must be 32 bytes, got 36".
  if (bytes.size() != byte_count) {
    return fail(std::string(label) + " must be " + std::to_string(byte_count) + " bytes, got " +
                std::to_string(bytes.size()));
  }
  return bytes;
}

Status verify_manifest_signature(const Manifest& manifest, const ManifestSignature& signature,
                                 std::string_view trusted_public_key) {
  if (signature.algorithm != k_algorithm) {
    return fail("unsupported manifest signature algorithm " + signature.algorithm);
  }
  // Compared as text, before any decoding: only the exact trusted text passes.
  if (signature.public_key != trusted_public_key) {
    return fail(std::string(k_untrusted_key));
  }
  // The trusted text is decoded; after the comparison above it equals the signature's copy.
  const auto key_bytes =
      OMBREL_TRY(decode_fixed(trusted_public_key, k_trusted_key_label, ed25519::k_public_key_size));
  const auto signature_bytes =
      OMBREL_TRY(decode_fixed(signature.signature, k_signature_label, ed25519::k_signature_size));
  // Building these fixed-extent spans relies on decode_fixed having confirmed the exact byte
  // counts.
  const ed25519::PublicKey key(key_bytes.data(), ed25519::k_public_key_size);
  const ed25519::Signature signature_view(signature_bytes.data(), ed25519::k_signature_size);

  // A key off the curve gets no "verification failed" context, unlike the two later refusals.
  if (!ed25519::public_key_decompresses(key)) {
    return fail(signature_error(k_not_a_point));
  }
  // Building the message here means a manifest that fails validation is reported after a bad key
  // but before an unreduced S.
  const std::string message = OMBREL_TRY(canonical_manifest_bytes(manifest));
  if (!ed25519::scalar_is_reduced(signature_view)) {
    return fail(verification_failed(k_scalar_not_reduced));
  }
  // A setup error passes through unchanged; only a false verdict becomes the equation error.
  if (!OMBREL_TRY(ed25519::equation_holds(key, signature_view, message))) {
    return fail(verification_failed(k_equation_failed));
  }
  return {};
}

} // namespace ombrel
