#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/core/manifest.hpp>
#include <ombrel/core/manifest_signature.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel {

// The manifest record in compact JSON, field order, files by key: the bytes
// a signature covers. Validates first.
[[nodiscard]] Result<std::string> canonical_manifest_bytes(const Manifest& manifest);

// Strict standard base64 (RFC 4648 section 4, padding required).
[[nodiscard]] Result<std::vector<std::byte>> decode_base64(std::string_view text);

// Decodes `text` and requires exactly `byte_count` bytes; `label` names the
// text in errors ("decode base64 {label}", "{label} must be N bytes, got M").
[[nodiscard]] Result<std::vector<std::byte>>
decode_fixed(std::string_view text, std::string_view label, std::size_t byte_count);

// Succeeds only for an Ed25519 signature by exactly the trusted key over the
// manifest's canonical bytes.
[[nodiscard]] Status verify_manifest_signature(const Manifest& manifest,
                                               const ManifestSignature& signature,
                                               std::string_view trusted_public_key);

} // namespace ombrel
