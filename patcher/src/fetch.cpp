/*
 * Downloads a channel's manifest document and builds a manifest envelope from it; a failed
 * download ends the call with its error.
 */
#include <ombrel/patcher/fetch.hpp>

namespace ombrel {

Result<ManifestEnvelope> download_manifest(std::string_view server, std::string_view channel) {
  return manifest_envelope_from_document(OMBREL_TRY(download_manifest_document(server, channel)));
}

} // namespace ombrel
