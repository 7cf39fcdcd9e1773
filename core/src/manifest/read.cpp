#include "record_reader.hpp"

#include <ombrel/core/json_reader.hpp>
#include <ombrel/core/manifest.hpp>

#include <array>
#include <optional>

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

template <class MemberPointer> struct MemberOf;
template <class Record, class Member> struct MemberOf<Member Record::*> {
  using record = Record;
};

// A field whose value `read_value` turns into the member `member`.
template <auto member, auto read_value>
constexpr Field<typename MemberOf<decltype(member)>::record>
field(std::string_view name, Presence presence = Presence::required) {
  using Record = typename MemberOf<decltype(member)>::record;
  return {name,
          [](Record& record, json::Value&& value) -> Status {
            record.*member = OMBREL_TRY(read_value(std::move(value)));
            return {};
          },
          presence};
}

constexpr std::array<Field<ManifestFile>, 3> k_file_fields = {{
    field<&ManifestFile::size, detail::read_u64>("size"),
    field<&ManifestFile::sha256, detail::read_string>("sha256"),
    field<&ManifestFile::executable, detail::read_bool>("executable"),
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
    field<&Manifest::schema, detail::read_u32>("schema"),
    field<&Manifest::app_id, detail::read_string>("app_id"),
    field<&Manifest::channel, detail::read_string>("channel"),
    field<&Manifest::version, detail::read_string>("version"),
    field<&Manifest::created_unix, detail::read_u64>("created_unix"),
    field<&Manifest::files, read_files>("files"),
}};

Result<Manifest> read_manifest(json::Value&& value) {
  return read(std::move(value), "Manifest", k_manifest_fields);
}

constexpr std::array<Field<ManifestSignature>, 3> k_signature_fields = {{
    field<&ManifestSignature::algorithm, detail::read_string>("algorithm"),
    field<&ManifestSignature::public_key, detail::read_string>("public_key"),
    field<&ManifestSignature::signature, detail::read_string>("signature"),
}};

// A null signature is the same as none.
Result<std::optional<ManifestSignature>> read_optional_signature(json::Value&& value) {
  if (value.get_if<std::nullptr_t>() != nullptr) {
    return std::nullopt;
  }
  return read(std::move(value), "ManifestSignature", k_signature_fields);
}

constexpr std::array<Field<ManifestEnvelope>, 2> k_envelope_fields = {{
    field<&ManifestEnvelope::manifest, read_manifest>("manifest"),
    field<&ManifestEnvelope::signature, read_optional_signature>("signature",
                                                                  Presence::optional),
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
    envelope.manifest =
        OMBREL_TRY_CONTEXT(read_manifest(std::move(document)), "parse legacy manifest");
  }
  OMBREL_TRY(envelope.manifest.validate());
  return envelope;
}

} // namespace ombrel
