#include "record_reader.hpp"

#include <ombrel/core/json_reader.hpp>
#include <ombrel/core/manifest.hpp>

#include <array>

namespace ombrel {
namespace {

using detail::Field;
using detail::Presence;
using detail::read_record;

template <class Record, std::size_t N>
Result<Record> read(json::Value&& value, std::string_view name,
                    const std::array<Field<Record>, N>& fields) {
  return read_record<Record>(std::move(value), name, fields);
}

constexpr std::array<Field<ManifestFile>, 3> k_file_fields = {{
    {"size",
     [](ManifestFile& file, json::Value&& v) -> Status {
       file.size = OMBREL_TRY(detail::read_u64(v));
       return {};
     }},
    {"sha256",
     [](ManifestFile& file, json::Value&& v) -> Status {
       file.sha256 = OMBREL_TRY(detail::read_string(std::move(v)));
       return {};
     }},
    {"executable",
     [](ManifestFile& file, json::Value&& v) -> Status {
       file.executable = OMBREL_TRY(detail::read_bool(v));
       return {};
     }},
}};

// Every member of the object is a file entry, whatever its name. The
// object's keys are already unique and in byte order, so each entry goes to
// the end of the map, and its key is moved rather than copied.
Result<std::map<std::string, ManifestFile>> read_files(json::Value&& value) {
  auto* object = std::get_if<json::Object>(&value.data);
  if (object == nullptr) {
    return detail::invalid_type(value, "a map");
  }
  std::map<std::string, ManifestFile> files;
  while (!object->empty()) {
    auto node = object->extract(object->begin());
    ManifestFile file = OMBREL_TRY(read(std::move(node.mapped()), "ManifestFile", k_file_fields));
    files.emplace_hint(files.end(), std::move(node.key()), std::move(file));
  }
  return files;
}

constexpr std::array<Field<Manifest>, 6> k_manifest_fields = {{
    {"schema",
     [](Manifest& manifest, json::Value&& v) -> Status {
       manifest.schema = OMBREL_TRY(detail::read_u32(v));
       return {};
     }},
    {"app_id",
     [](Manifest& manifest, json::Value&& v) -> Status {
       manifest.app_id = OMBREL_TRY(detail::read_string(std::move(v)));
       return {};
     }},
    {"channel",
     [](Manifest& manifest, json::Value&& v) -> Status {
       manifest.channel = OMBREL_TRY(detail::read_string(std::move(v)));
       return {};
     }},
    {"version",
     [](Manifest& manifest, json::Value&& v) -> Status {
       manifest.version = OMBREL_TRY(detail::read_string(std::move(v)));
       return {};
     }},
    {"created_unix",
     [](Manifest& manifest, json::Value&& v) -> Status {
       manifest.created_unix = OMBREL_TRY(detail::read_u64(v));
       return {};
     }},
    {"files",
     [](Manifest& manifest, json::Value&& v) -> Status {
       manifest.files = OMBREL_TRY(read_files(std::move(v)));
       return {};
     }},
}};

constexpr std::array<Field<ManifestSignature>, 3> k_signature_fields = {{
    {"algorithm",
     [](ManifestSignature& signature, json::Value&& v) -> Status {
       signature.algorithm = OMBREL_TRY(detail::read_string(std::move(v)));
       return {};
     }},
    {"public_key",
     [](ManifestSignature& signature, json::Value&& v) -> Status {
       signature.public_key = OMBREL_TRY(detail::read_string(std::move(v)));
       return {};
     }},
    {"signature",
     [](ManifestSignature& signature, json::Value&& v) -> Status {
       signature.signature = OMBREL_TRY(detail::read_string(std::move(v)));
       return {};
     }},
}};

constexpr std::array<Field<ManifestEnvelope>, 2> k_envelope_fields = {{
    {"manifest",
     [](ManifestEnvelope& envelope, json::Value&& v) -> Status {
       envelope.manifest = OMBREL_TRY(read(std::move(v), "Manifest", k_manifest_fields));
       return {};
     }},
    {"signature",
     [](ManifestEnvelope& envelope, json::Value&& v) -> Status {
       if (v.get_if<std::nullptr_t>() != nullptr) {
         envelope.signature.reset();
       } else {
         envelope.signature =
             OMBREL_TRY(read(std::move(v), "ManifestSignature", k_signature_fields));
       }
       return {};
     },
     Presence::optional},
}};

// The envelope form is recognised by its "manifest" member alone, whatever
// that member holds; any other document is a bare manifest.
bool is_envelope(const json::Value& document) {
  const auto* object = document.get_if<json::Object>();
  return object != nullptr && object->contains("manifest");
}

} // namespace

Result<ManifestEnvelope> manifest_envelope_from_slice(std::span<const std::byte> bytes) {
  json::Value document = OMBREL_TRY_CONTEXT(json::parse(bytes), "parse manifest json");
  ManifestEnvelope envelope;
  if (is_envelope(document)) {
    envelope = OMBREL_TRY_CONTEXT(read(std::move(document), "ManifestEnvelope", k_envelope_fields),
                                  "parse manifest envelope");
  } else {
    envelope.manifest = OMBREL_TRY_CONTEXT(read(std::move(document), "Manifest", k_manifest_fields),
                                           "parse legacy manifest");
  }
  OMBREL_TRY(envelope.manifest.validate());
  return envelope;
}

} // namespace ombrel
