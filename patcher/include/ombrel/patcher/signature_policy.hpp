#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/core/manifest.hpp>
#include <ombrel/patcher/progress.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace ombrel {

// Decides what a signed or unsigned manifest means given the operator's
// trusted key: warn, refuse, or verify. `channel` is the requested channel,
// as the operator named it; a manifest verified with the key must name
// exactly that channel. Without a key, the manifest's own channel is taken.
[[nodiscard]] Status apply_signature_policy(const ManifestEnvelope& envelope,
                                            std::string_view channel,
                                            const std::optional<std::string>& trusted_public_key,
                                            Progress& progress);

} // namespace ombrel
