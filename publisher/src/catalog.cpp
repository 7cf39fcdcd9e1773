/*
 * Builds the list and diff reports for an OUT directory. list_text and list_json each gather one
 * listing per channel, holding the current manifest, its signing key if any, and the history
 * versions sorted newest first. They render it as text or as pretty JSON. diff_text and diff_json
 * each load two manifests, either a channel's current one or a named history version, and compare
 * them by file key through diff_manifests. They then print the added, removed, changed and
 * mode-changed keys and the bytes an update would download.
 */
#include <ombrel/publisher/catalog.hpp>

#include <ombrel/core/json.hpp>
#include <ombrel/core/posix_path.hpp>
#include <ombrel/core/utf8.hpp>
#include <ombrel/publisher/history_entry.hpp>
#include <ombrel/publisher/release_store.hpp>
#include <ombrel/publisher/version_order.hpp>

#include <algorithm>

namespace ombrel::publish {
namespace {

// Adds up the listed sizes of every file in the manifest.
std::uint64_t total_bytes(const Manifest& manifest) {
  std::uint64_t total = 0;
  for (const auto& [key, file] : manifest.files) {
    total += file.size;
  }
  return total;
}

// Reads each history document for the version it holds, then sorts with the higher version first
// by compare_versions. One unreadable entry fails the whole listing.
Result<std::vector<std::string>> history_versions(const std::filesystem::path& out,
                                                  const std::string& channel) {
  std::vector<std::string> versions;
  for (const std::filesystem::path& path : OMBREL_TRY(history_paths(out, channel))) {
    versions.push_back(OMBREL_TRY(read_published(path)).envelope.manifest.version);
  }
  std::ranges::sort(versions, [](const std::string& a, const std::string& b) {
    return compare_versions(a, b) > 0;
  });
  return versions;
}

struct ChannelListing {
  std::string channel;
  Manifest manifest;
  std::optional<std::string> public_key;
  // Newest first.
  std::vector<std::string> history;
};

Result<std::vector<ChannelListing>> channel_listings(const std::filesystem::path& out) {
  // A mistyped --out lists nothing, which must not pass for an empty OUT.
  OMBREL_TRY_CONTEXT(link_metadata(out), "open " + display_path(out));
  std::vector<ChannelListing> listings;
  for (const std::string& channel : OMBREL_TRY(channel_names(out))) {
    // Every named channel must have a readable manifest; one that cannot be read fails the whole
    // listing.
    PublishedManifest current = OMBREL_TRY(read_published(channel_manifest_path(out, channel)));
    std::optional<std::string> public_key;
    if (current.envelope.signature) {
      public_key = current.envelope.signature->public_key;
    }
    std::vector<std::string> history = OMBREL_TRY(history_versions(out, channel));
    listings.push_back({.channel = channel,
                        .manifest = std::move(current.envelope.manifest),
                        .public_key = std::move(public_key),
                        .history = std::move(history)});
  }
  return listings;
}

void write_strings(json::Writer& writer, std::string_view key,
                   const std::vector<std::string>& strings) {
  writer.key(key);
  writer.begin_array();
  for (const std::string& text : strings) {
    writer.string(text);
  }
  writer.end_array();
}

void write_optional(json::Writer& writer, std::string_view key,
                    const std::optional<std::string>& text) {
  writer.key(key);
  if (text) {
    writer.string(*text);
  } else {
    writer.null();
  }
}

// With no version this is the channel's current manifest, and a channel with nothing published
// fails. With a version it is read from the channel's history.
Result<Manifest> release_manifest(const DiffRequest& request,
                                  const std::optional<std::string>& version) {
  if (!version) {
    auto current = OMBREL_TRY(read_channel(request.out, request.channel));
    if (!current) {
      return fail("channel '" + request.channel + "' has no release in " +
                  display_path(request.out));
    }
    return current->envelope.manifest;
  }
  return OMBREL_TRY(read_history_release(request.out, request.channel, *version)).envelope.manifest;
}

} // namespace

Result<std::string> list_text(const std::filesystem::path& out) {
  std::string text;
  for (const ChannelListing& listing : OMBREL_TRY(channel_listings(out))) {
    const Manifest& manifest = listing.manifest;
    text += listing.channel + ": app '" + manifest.app_id + "' version '" + manifest.version +
            "', " + std::to_string(manifest.files.size()) + " files, " +
            std::to_string(total_bytes(manifest)) + " bytes, " +
            (listing.public_key ? "signed by " + *listing.public_key : std::string("unsigned")) +
            "\n";
    text += "  history:";
    for (const std::string& version : listing.history) {
      text += " '" + version + "'";
    }
    text += listing.history.empty() ? " none\n" : "\n";
  }
  // Each channel adds at least two lines, so the text is empty only when OUT has no channels.
  if (text.empty()) {
    text = "no channels in " + display_path(out) + "\n";
  }
  return text;
}

Result<std::string> list_json(const std::filesystem::path& out) {
  const std::vector<ChannelListing> listings = OMBREL_TRY(channel_listings(out));
  std::string document;
  json::Writer writer(document, json::Style::pretty);
  writer.begin_object();
  writer.key("channels");
  writer.begin_array();
  for (const ChannelListing& listing : listings) {
    writer.begin_object();
    writer.member("channel", listing.channel);
    writer.member("app_id", listing.manifest.app_id);
    writer.member("version", listing.manifest.version);
    // The file count is converted explicitly to the fixed-width type the writer is given for
    // sizes.
    writer.member("files", std::uint64_t{listing.manifest.files.size()});
    writer.member("bytes", total_bytes(listing.manifest));
    write_optional(writer, "public_key", listing.public_key);
    write_strings(writer, "history", listing.history);
    writer.end_object();
  }
  writer.end_array();
  writer.end_object();
  return document + "\n";
}

// Compares by file key. A key is changed when its sha256 or size differs, and mode-changed only
// when the contents match but the execute flag does not. download_bytes sums the new sizes of
// added and changed files: adding a 100-byte file and changing a 50-byte one to 70 bytes gives
// 170. Removed files add nothing.
ReleaseDiff diff_manifests(const Manifest& from, const Manifest& to) {
  ReleaseDiff diff;
  for (const auto& [key, file] : to.files) {
    const auto old = from.files.find(key);
    if (old == from.files.end()) {
      diff.added.push_back(key);
      diff.download_bytes += file.size;
    } else if (old->second.sha256 != file.sha256 || old->second.size != file.size) {
      diff.changed.push_back(key);
      diff.download_bytes += file.size;
    } else if (old->second.executable != file.executable) {
      diff.mode_changed.push_back(key);
    }
  }
  for (const auto& [key, file] : from.files) {
    if (!to.files.contains(key)) {
      diff.removed.push_back(key);
    }
  }
  return diff;
}

Result<std::string> diff_json(const DiffRequest& request) {
  const Manifest from = OMBREL_TRY(release_manifest(request, request.from));
  const Manifest to = OMBREL_TRY(release_manifest(request, request.to));
  const ReleaseDiff diff = diff_manifests(from, to);
  std::string document;
  json::Writer writer(document, json::Style::pretty);
  writer.begin_object();
  writer.member("channel", request.channel);
  writer.member("from", from.version);
  writer.member("to", to.version);
  write_strings(writer, "added", diff.added);
  write_strings(writer, "removed", diff.removed);
  write_strings(writer, "changed", diff.changed);
  write_strings(writer, "mode_changed", diff.mode_changed);
  writer.member("download_bytes", diff.download_bytes);
  writer.end_object();
  return document + "\n";
}

Result<std::string> diff_text(const DiffRequest& request) {
  const Manifest from = OMBREL_TRY(release_manifest(request, request.from));
  const Manifest to = OMBREL_TRY(release_manifest(request, request.to));
  const ReleaseDiff diff = diff_manifests(from, to);
  std::string text;
  // Each label is padded to nine characters so the keys line up. Added keys print first, then
  // removed, changed and mode-changed.
  for (const auto& [label, keys] :
       {std::pair{"added    ", &diff.added}, std::pair{"removed  ", &diff.removed},
        std::pair{"changed  ", &diff.changed}, std::pair{"mode     ", &diff.mode_changed}}) {
    for (const std::string& key : *keys) {
      text += label + key + "\n";
    }
  }
  text += "'" + from.version + "' -> '" + to.version + "': " + std::to_string(diff.added.size()) +
          " added, " + std::to_string(diff.removed.size()) + " removed, " +
          std::to_string(diff.changed.size()) + " changed, " +
          std::to_string(diff.mode_changed.size()) +
          " execute flags changed; an update downloads " + std::to_string(diff.download_bytes) +
          " bytes\n";
  return text;
}

} // namespace ombrel::publish
