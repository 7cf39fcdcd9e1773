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
    progress.manifest_unsigned();
    return {};
  }
  if (!trusted_public_key) {
    progress.manifest_signature_unchecked();
    return {};
  }
  OMBREL_TRY(
      verify_manifest_signature(envelope.manifest, *envelope.signature, *trusted_public_key));
  // The signature vouches for the release of the channel it names: served
  // under another channel, it would move that channel's installs to any
  // release the key ever signed.
  if (envelope.manifest.channel != channel) {
    return fail("signed manifest is for channel '" + envelope.manifest.channel +
                "', but channel '" + std::string(channel) + "' was requested");
  }
  progress.manifest_verified(channel);
  return {};
}

} // namespace ombrel
