#include <ombrel/patcher/fetch.hpp>

namespace ombrel {

Result<ManifestEnvelope> download_manifest(std::string_view server, std::string_view channel) {
  const std::vector<std::byte> document = OMBREL_TRY(download_manifest_document(server, channel));
  return manifest_envelope_from_slice(document);
}

} // namespace ombrel
