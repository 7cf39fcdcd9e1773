#include <ombrel/patcher/signature_policy.hpp>

#include <ombrel/core/signing.hpp>

namespace ombrel {

Status apply_signature_policy(const ManifestEnvelope& envelope, std::string_view channel,
                              const std::optional<std::string>& trusted_public_key,
                              Progress& progress) {
  if (!envelope.signature) {
    if (trusted_public_key) {
      return fail("channel '" + std::string(channel) +
                  "' is unsigned, but a trusted public key was provided");
    }
    return progress.message("warning: manifest is unsigned");
  }
  if (!trusted_public_key) {
    return progress.message("warning: manifest is signed but no trusted public key was provided");
  }
  OMBREL_TRY(verify_manifest_signature(envelope.manifest, *envelope.signature, *trusted_public_key));
  return progress.message("verified signed manifest for channel '" + std::string(channel) + "'");
}

} // namespace ombrel
