#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/core/json.hpp>
#include <ombrel/core/manifest_signature.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel {

struct ManifestFile {
  std::uint64_t size = 0;
  std::string sha256;
  bool executable = false;

  friend bool operator==(const ManifestFile&, const ManifestFile&) = default;
};

// One release of an application on one channel. Fields stand in declaration
// order, which the array form and the signed bytes follow.
struct Manifest {
  std::uint32_t schema = 0;
  std::string app_id;
  std::string channel;
  std::string version;
  std::uint64_t created_unix = 0;
  // Keys are "/"-separated relative paths, unique, in ascending byte order.
  std::map<std::string, ManifestFile> files;

  // The first broken consistency rule, as a one-link error.
  [[nodiscard]] Status validate() const;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

struct ManifestEnvelope {
  Manifest manifest;
  std::optional<ManifestSignature> signature;
};

// Parses a whole manifest document (envelope or legacy form) and validates it.
[[nodiscard]] Result<ManifestEnvelope>
manifest_envelope_from_slice(std::span<const std::byte> bytes);
// The same for a document that is not needed afterwards: its memory goes back
// to the system as reading moves past it, so a large manifest is not held
// whole beside its records.
[[nodiscard]] Result<ManifestEnvelope>
manifest_envelope_from_document(std::vector<std::byte> document);
// The envelope form that the reader above takes: {"manifest": ...,
// "signature": ...} in pretty JSON with a final line feed; "signature" is
// left out when there is none.
[[nodiscard]] std::string manifest_document(const Manifest& manifest,
                                            const std::optional<ManifestSignature>& signature);

// Refuses empty, absolute and escaping relative paths, and any holding a NUL
// ("/" is the only separator; backslashes and colons are ordinary characters).
[[nodiscard]] Status validate_relative_path(std::string_view path);

// A path found on disk, relative to the install directory, in manifest-key
// form: "/"-joined components, invalid UTF-8 replaced by U+FFFD.
[[nodiscard]] std::string slash_path(const std::filesystem::path& path);

// Field-order JSON of the records, in either writer style.
void write_json(json::Writer& writer, const ManifestFile& file);
// The files map: one member per path, in key order.
void write_json(json::Writer& writer, const std::map<std::string, ManifestFile>& files);
void write_json(json::Writer& writer, const Manifest& manifest);

} // namespace ombrel
