/*
 * Writes manifest records as JSON objects, each with its members in the same order as the reader's
 * field tables; a Manifest nests its files map, and each file entry nests its own object.
 */
#include <ombrel/core/manifest.hpp>

namespace ombrel {

void write_json(json::Writer& writer, const ManifestFile& file) {
  writer.begin_object();
  writer.member("size", file.size);
  writer.member("sha256", file.sha256);
  writer.member("executable", file.executable);
  writer.end_object();
}

void write_json(json::Writer& writer, const std::map<std::string, ManifestFile>& files) {
  writer.begin_object();
  // A std::map yields the paths in byte order, which lets the reader append each path at the end
  // of its map.
  for (const auto& [path, file] : files) {
    writer.key(path);
    write_json(writer, file);
  }
  writer.end_object();
}

void write_json(json::Writer& writer, const Manifest& manifest) {
  writer.begin_object();
  writer.member("schema", manifest.schema);
  writer.member("app_id", manifest.app_id);
  writer.member("channel", manifest.channel);
  writer.member("version", manifest.version);
  writer.member("created_unix", manifest.created_unix);
  writer.key("files");
  write_json(writer, manifest.files);
  writer.end_object();
}

} // namespace ombrel
