#include <ombrel/publisher/history_entry.hpp>

#include <ombrel/core/posix_path.hpp>
#include <ombrel/core/utf8.hpp>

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
