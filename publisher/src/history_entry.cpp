#include <ombrel/publisher/history_entry.hpp>

#include <ombrel/core/posix_path.hpp>
#include <ombrel/core/utf8.hpp>
#include <ombrel/publisher/version_order.hpp>

#include <cerrno>
#include <charconv>

namespace ombrel::publish {
namespace {

// The entry for the manifest's version, if the history has one.
Result<std::optional<PublishedManifest>> existing_entry(const std::filesystem::path& out,
                                                        const Manifest& manifest) {
  const std::filesystem::path path = history_manifest_path(out, manifest.channel, manifest.version);
  if (const auto status = link_metadata(path);
      !status && status.error().os_error_number() == ENOENT) {
    return std::nullopt;
  }
  return OMBREL_TRY(read_published(path));
}

std::unexpected<Error> rewrite_refused(const PublishedManifest& entry) {
  return fail(display_path(entry.path) + " already holds another release of version '" +
              entry.envelope.manifest.version +
              "'; a history entry is never overwritten (publish it under a new version)");
}

// The version a history file's name spells (history_manifest_path's {name}),
// or nothing when the name is not one the publisher writes.
std::optional<std::string> version_named(const std::filesystem::path& path,
                                         std::string_view channel) {
  const std::string name = path.filename().native();
  constexpr std::string_view k_suffix = ".json";
  if (!name.ends_with(k_suffix)) {
    return std::nullopt;
  }
  std::string version;
  for (std::size_t i = 0; i + k_suffix.size() < name.size(); ++i) {
    if (name[i] != '%') {
      version += name[i];
      continue;
    }
    unsigned value = 0;
    const char* digits = name.data() + i + 1;
    if (i + 3 + k_suffix.size() > name.size() ||
        std::from_chars(digits, digits + 2, value, 16).ptr != digits + 2) {
      return std::nullopt;
    }
    version += static_cast<char>(value);
    i += 2;
  }
  if (history_manifest_path({}, channel, version).filename() != path.filename()) {
    return std::nullopt;
  }
  return version;
}

// An entry under another label of the same version, which the version order
// makes one release: it is never joined by a second build under a new spelling.
// Only the entries whose file name spells such a label are read (or whose
// name the publisher would not have written): reading every entry of a long
// history made each release slower than the last.
Status refuse_same_version_under_another_label(const std::filesystem::path& out,
                                               const Manifest& next) {
  for (const std::filesystem::path& path : OMBREL_TRY(history_paths(out, next.channel))) {
    if (const std::optional<std::string> named = version_named(path, next.channel);
        named && (*named == next.version || compare_versions(*named, next.version) != 0)) {
      continue;
    }
    const PublishedManifest entry = OMBREL_TRY(read_published(path));
    const std::string& held = entry.envelope.manifest.version;
    if (held != next.version && compare_versions(held, next.version) == 0) {
      return fail(display_path(path) + " already holds release '" + held +
                  "', the same version as '" + next.version +
                  "' in the version order; a history entry is never overwritten (publish it "
                  "under a new version)");
    }
  }
  return {};
}

} // namespace

Result<PublishedManifest> read_history_release(const std::filesystem::path& out,
                                               std::string_view channel, std::string_view version) {
  const std::filesystem::path path = history_manifest_path(out, channel, version);
  if (const auto status = link_metadata(path);
      !status && status.error().os_error_number() == ENOENT) {
    return fail("channel '" + std::string(channel) + "' has no release '" + std::string(version) +
                "' in its history (" + display_path(path) + ")");
  }
  return read_published(path);
}

Status refuse_history_rewrite_early(const std::filesystem::path& out, const Manifest& next,
                                    const std::optional<std::string>& next_key) {
  OMBREL_TRY(refuse_same_version_under_another_label(out, next));
  const auto entry = OMBREL_TRY(existing_entry(out, next));
  if (!entry) {
    return {};
  }
  const Manifest& held = entry->envelope.manifest;
  const std::optional<std::string> held_key =
      entry->envelope.signature ? std::optional(entry->envelope.signature->public_key)
                                : std::nullopt;
  if (held.app_id != next.app_id || held.created_unix != next.created_unix ||
      held_key != next_key) {
    return rewrite_refused(*entry);
  }
  return {};
}

Status refuse_history_rewrite(const std::filesystem::path& out, const Manifest& next,
                              std::string_view document) {
  const auto entry = OMBREL_TRY(existing_entry(out, next));
  if (entry && entry->document != document) {
    return rewrite_refused(*entry);
  }
  return {};
}

} // namespace ombrel::publish
