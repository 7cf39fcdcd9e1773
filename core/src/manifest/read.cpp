#include "record_reader.hpp"

#include <ombrel/core/manifest.hpp>
#include <ombrel/core/posix_file.hpp>

#include <array>
#include <map>

namespace ombrel {
namespace {

using detail::Field;
using detail::Fit;
using detail::Fitted;
using detail::Kind;
using detail::ObjectFields;
using detail::Presence;
using detail::Pull;
using detail::read_scalar_or_shape;
using detail::store;

template <class Record, std::size_t N>
Result<Fitted<Record>> read(Pull& in, std::string_view name,
                            const std::array<Field<Record>, N>& fields) {
  return detail::read_record<Record>(in, name, fields);
}

// A field whose scalar `read_value` checks and turns into `member`.
template <class Record, auto member, auto read_value>
Result<Fit> scalar_field(Record& record, Pull& in) {
  return store(record.*member, read_value(OMBREL_TRY(read_scalar_or_shape(in))));
}

constexpr std::array<Field<ManifestFile>, 3> k_file_fields = {{
    {"size", scalar_field<ManifestFile, &ManifestFile::size, detail::read_u64>},
    {"sha256", scalar_field<ManifestFile, &ManifestFile::sha256, detail::read_string>},
    {"executable", scalar_field<ManifestFile, &ManifestFile::executable, detail::read_bool>},
}};

using FileMap = std::map<std::string, ManifestFile>;

// Every member of the object is a file entry, whatever its name; a later
// entry of one path replaces the earlier one. The entry reported is the
// first misfit in path order, as though the paths were visited sorted.
Result<Fitted<FileMap>> read_files(Pull& in) {
  const Kind kind = OMBREL_TRY(in.peek_value());
  if (kind != Kind::object) {
    const json::Value found = OMBREL_TRY(read_scalar_or_shape(in));
    return Fitted<FileMap>(detail::invalid_type(found, "a map"));
  }
  OMBREL_TRY(in.enter());
  FileMap files;
  std::map<std::string, detail::Misfit> misfits;
  while (auto path = OMBREL_TRY(in.next_member())) {
    Fitted<ManifestFile> file = OMBREL_TRY(read(in, "ManifestFile", k_file_fields));
    if (!file) {
      misfits.insert_or_assign(std::move(*path), std::move(file).error());
      continue;
    }
    if (!misfits.empty()) {
      misfits.erase(*path);
    }
    // Documents written by this system list paths in byte order; appending
    // those at the end skips a search among long, similar paths.
    if (files.empty() || files.rbegin()->first < *path) {
      files.emplace_hint(files.end(), std::move(*path), std::move(*file));
    } else {
      files.insert_or_assign(std::move(*path), std::move(*file));
    }
  }
  if (!misfits.empty()) {
    return Fitted<FileMap>(std::unexpected(std::move(misfits.begin()->second)));
  }
  return Fitted<FileMap>(std::move(files));
}

Result<Fit> files_field(Manifest& manifest, Pull& in) {
  return store(manifest.files, OMBREL_TRY(read_files(in)));
}

constexpr std::array<Field<Manifest>, 6> k_manifest_fields = {{
    {"schema", scalar_field<Manifest, &Manifest::schema, detail::read_u32>},
    {"app_id", scalar_field<Manifest, &Manifest::app_id, detail::read_string>},
    {"channel", scalar_field<Manifest, &Manifest::channel, detail::read_string>},
    {"version", scalar_field<Manifest, &Manifest::version, detail::read_string>},
    {"created_unix", scalar_field<Manifest, &Manifest::created_unix, detail::read_u64>},
    {"files", files_field},
}};

constexpr std::array<Field<ManifestSignature>, 3> k_signature_fields = {{
    {"algorithm",
     scalar_field<ManifestSignature, &ManifestSignature::algorithm, detail::read_string>},
    {"public_key",
     scalar_field<ManifestSignature, &ManifestSignature::public_key, detail::read_string>},
    {"signature",
     scalar_field<ManifestSignature, &ManifestSignature::signature, detail::read_string>},
}};

Result<Fit> manifest_field(ManifestEnvelope& envelope, Pull& in) {
  return store(envelope.manifest, OMBREL_TRY(read(in, "Manifest", k_manifest_fields)));
}

Result<Fit> signature_field(ManifestEnvelope& envelope, Pull& in) {
  if (OMBREL_TRY(in.peek_value()) == Kind::scalar) {
    const json::Value value = OMBREL_TRY(in.scalar());
    if (value.get_if<std::nullptr_t>() != nullptr) {
      envelope.signature.reset();
      return Fit();
    }
    return Fit(detail::invalid_type(value, "struct ManifestSignature"));
  }
  return store(envelope.signature, OMBREL_TRY(read(in, "ManifestSignature", k_signature_fields)));
}

constexpr std::array<Field<ManifestEnvelope>, 2> k_envelope_fields = {{
    {"manifest", manifest_field},
    {"signature", signature_field, Presence::optional},
}};

// What the document turned out to be; its misfit is reported under its form.
struct Document {
  bool envelope_form = false;
  Fitted<ManifestEnvelope> envelope;
};

// A bare manifest comes without a signature.
Document legacy_document(Fitted<Manifest>&& manifest) {
  if (!manifest) {
    return Document{.envelope = std::unexpected(std::move(manifest).error())};
  }
  Document document;
  document.envelope.emplace().manifest = std::move(*manifest);
  return document;
}

// A top-level object is an envelope when it has a "manifest" member, which
// may come last, so its members are read both ways until one is seen; from
// then on only the envelope's members count.
Result<Document> read_top_level_object(Pull& in) {
  OMBREL_TRY(in.enter());
  ObjectFields<ManifestEnvelope> envelope(k_envelope_fields);
  std::optional<ObjectFields<Manifest>> legacy(k_manifest_fields);
  while (const auto member = OMBREL_TRY(in.next_member())) {
    if (const auto field = envelope.find(*member)) {
      if (*member == "manifest") {
        legacy.reset();
      }
      OMBREL_TRY(envelope.read(*field, in));
    } else if (const auto legacy_field = legacy ? legacy->find(*member) : std::nullopt) {
      OMBREL_TRY(legacy->read(*legacy_field, in));
    } else {
      OMBREL_TRY(in.skip_value());
    }
  }
  if (!legacy) {
    return Document{.envelope_form = true, .envelope = std::move(envelope).finish()};
  }
  return legacy_document(std::move(*legacy).finish());
}

Result<Document> read_document(Pull& in) {
  if (OMBREL_TRY(in.peek_value()) == Kind::object) {
    return read_top_level_object(in);
  }
  return legacy_document(OMBREL_TRY(read(in, "Manifest", k_manifest_fields)));
}

Result<Document> read_whole_text(Pull& in) {
  Document document = OMBREL_TRY(read_document(in));
  OMBREL_TRY(in.finish());
  return document;
}

// The records are built straight from the text, without a tree of the whole
// document beside them.
Result<ManifestEnvelope> read_envelope(Pull& in) {
  Document document = OMBREL_TRY_CONTEXT(read_whole_text(in), "parse manifest json");
  if (!document.envelope) {
    return fail(std::move(document.envelope)
                    .error()
                    .error.context(document.envelope_form ? "parse manifest envelope"
                                                          : "parse legacy manifest"));
  }
  OMBREL_TRY(document.envelope->manifest.validate());
  return std::move(*document.envelope);
}

} // namespace

Result<ManifestEnvelope> manifest_envelope_from_slice(std::span<const std::byte> bytes) {
  Pull in(bytes);
  return read_envelope(in);
}

Result<ManifestEnvelope> manifest_envelope_from_document(std::vector<std::byte> document) {
  Pull in(document, release_pages);
  return read_envelope(in);
}

} // namespace ombrel
