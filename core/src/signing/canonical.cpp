#include <ombrel/core/json.hpp>
#include <ombrel/core/signing.hpp>

namespace ombrel {

Result<std::string> canonical_manifest_bytes(const Manifest& manifest) {
  OMBREL_TRY(manifest.validate());
  // Written from the record, so nothing about the received document (member
  // order, whitespace, escapes, unknown members, array form) reaches the bytes.
  std::string bytes;
  bytes.reserve(128);
  json::Writer writer(bytes, json::Style::compact);
  write_json(writer, manifest);
  return bytes;
}

} // namespace ombrel
