#include <ombrel/publisher/history_entry.hpp>

#include <ombrel/core/posix_path.hpp>
#include <ombrel/core/utf8.hpp>
#include <ombrel/publisher/version_order.hpp>

#include <cerrno>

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

// An entry under another label of the same version, which the version order
// makes one release: it is never joined by a second build under a new spelling.
Status refuse_same_version_under_another_label(const std::filesystem::path& out,
                                               const Manifest& next) {
  for (const std::filesystem::path& path : OMBREL_TRY(history_paths(out, next.channel))) {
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
