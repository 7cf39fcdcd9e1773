#pragma once

#include <ombrel/core/directory_handle.hpp>
#include <ombrel/core/error.hpp>
#include <ombrel/core/manifest.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::publish {

// The layout of OUT, the directory a server serves:
//   blobs/{sha256}                    each content once
//   channels/{channel}.json           what the patcher fetches
//   releases/{channel}/{name}.json    every manifest ever published to the channel
//   retired/{channel}/{seconds}-{id}.json  a channel document OUT stopped
//                                     serving at {seconds} (the wall clock)
// where {name} is the version with "/", "%", "\" and control bytes written as
// %XX (so any label names exactly one file, the empty label ".json"), and {id}
// 16 hex digits of the document's SHA-256.
[[nodiscard]] std::filesystem::path blobs_dir(const std::filesystem::path& out);
[[nodiscard]] std::filesystem::path channel_manifest_path(const std::filesystem::path& out,
                                                          std::string_view channel);
[[nodiscard]] std::filesystem::path history_dir(const std::filesystem::path& out,
                                                std::string_view channel);
[[nodiscard]] std::filesystem::path history_manifest_path(const std::filesystem::path& out,
                                                          std::string_view channel,
                                                          std::string_view version);
[[nodiscard]] std::filesystem::path retired_dir(const std::filesystem::path& out,
                                                std::string_view channel);
// The {seconds} of a retired document's file name; nothing for another name.
[[nodiscard]] std::optional<std::uint64_t> retired_time(std::string_view name);

// A manifest document as it lies in OUT.
struct PublishedManifest {
  std::filesystem::path path;
  std::string document;
  ManifestEnvelope envelope;
};

// Reads and validates a document the way the patcher would; the error names the file.
[[nodiscard]] Result<PublishedManifest> read_published(const std::filesystem::path& path);
// The channel's current manifest; nothing when the channel was never published.
[[nodiscard]] Result<std::optional<PublishedManifest>>
read_channel(const std::filesystem::path& out, std::string_view channel);
// read_channel, where `known` is what an earlier read found: a document that
// is still the same byte for byte is not parsed again.
[[nodiscard]] Result<std::optional<PublishedManifest>>
reread_channel(const std::filesystem::path& out, std::string_view channel,
               std::optional<PublishedManifest> known);

// The channels with a manifest in OUT, by name.
[[nodiscard]] Result<std::vector<std::string>> channel_names(const std::filesystem::path& out);
// The history documents of one channel (paths only), by file name.
[[nodiscard]] Result<std::vector<std::filesystem::path>>
history_paths(const std::filesystem::path& out, std::string_view channel);
// The channels with a history directory, by name.
[[nodiscard]] Result<std::vector<std::string>> history_channels(const std::filesystem::path& out);

// Every name in `dir`, sorted by bytes; nothing when `dir` does not exist.
[[nodiscard]] Result<std::vector<std::string>> directory_names(const std::filesystem::path& dir);

// A lock on OUT itself, held by every command that changes OUT, so that a
// collection of unused blobs never runs while a release is writing blobs its
// manifest will name. Where the file system keeps no locks, commands run
// unguarded, as they did before there was a lock.
class OutLock {
public:
  [[nodiscard]] static Result<OutLock> take(const std::filesystem::path& out);

private:
  explicit OutLock(DirectoryHandle out) : m_out(std::move(out)) {}
  DirectoryHandle m_out;
};

// Makes channels/{channel}.json hold `document`, atomically. The document it
// served until now, when different, is first kept under retired/ stamped
// `now_unix`, so that gc spares its blobs for clients that fetched it just
// before (collect_garbage's grace period).
[[nodiscard]] Status serve_document(const std::filesystem::path& out, std::string_view channel,
                                    std::string_view document, std::uint64_t now_unix);

// Writes the manifest document to history, then serves it on the channel,
// each atomically: a crash leaves the channel serving the old release or the new.
[[nodiscard]] Status write_manifest_document(const std::filesystem::path& out,
                                             const Manifest& manifest, std::string_view document,
                                             std::uint64_t now_unix);

} // namespace ombrel::publish
