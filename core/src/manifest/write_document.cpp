/*
 * Builds the envelope form of a manifest document as pretty-printed JSON: a manifest member, a
 * signature member only when one is given, and a final newline after the closing brace.
 */
#include <ombrel/core/json.hpp>
#include <ombrel/core/manifest.hpp>

namespace ombrel {

std::string manifest_document(const Manifest& manifest,
                              const std::optional<ManifestSignature>& signature) {
  std::string document;
  json::Writer writer(document, json::Style::pretty);
  writer.begin_object();
  writer.key("manifest");
  write_json(writer, manifest);
  if (signature) {
    writer.key("signature");
    writer.begin_object();
    writer.member("algorithm", signature->algorithm);
    writer.member("public_key", signature->public_key);
    writer.member("signature", signature->signature);
    writer.end_object();
  }
  writer.end_object();
  document += '\n';
  return document;
}

} // namespace ombrel
