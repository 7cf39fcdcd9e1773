#pragma once

#include <ombrel/core/directory_handle.hpp>
#include <ombrel/core/error.hpp>
#include <ombrel/core/manifest.hpp>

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
// where {name} is the version with "/", "%", "\" and control bytes written as
// %XX (so any label names exactly one file, the empty label ".json").
[[nodiscard]] std::filesystem::path blobs_dir(const std::filesystem::path& out);
[[nodiscard]] std::filesystem::path channel_manifest_path(const std::filesystem::path& out,
                                                          std::string_view channel);
[[nodiscard]] std::filesystem::path history_dir(const std::filesystem::path& out,
                                                std::string_view channel);
[[nodiscard]] std::filesystem::path history_manifest_path(const std::filesystem::path& out,
                                                          std::string_view channel,
                                                          std::string_view version);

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

// Writes the manifest document to history, then to the channel, each
// atomically: a crash leaves the channel serving the old release or the new.
[[nodiscard]] Status write_manifest_document(const std::filesystem::path& out,
                                             const Manifest& manifest, std::string_view document);

} // namespace ombrel::publish
