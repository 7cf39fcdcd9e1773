#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/core/manifest.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::publish {

// What `list` shows: every channel's current release and the versions its
// history keeps, newest first.
[[nodiscard]] Result<std::string> list_text(const std::filesystem::path& out);
// The same as one JSON document: {"channels": [{"channel", "app_id",
// "version", "files", "bytes", "public_key" (null when unsigned), "history"}]}.
[[nodiscard]] Result<std::string> list_json(const std::filesystem::path& out);

struct DiffRequest {
  std::filesystem::path out;
  std::string channel;
  // A version in the channel's history.
  std::string from;
  // Another; the channel's current release when absent.
  std::optional<std::string> to;
};

struct ReleaseDiff {
  std::vector<std::string> added;
  std::vector<std::string> removed;
  // Other contents.
  std::vector<std::string> changed;
  // Same contents, other execute flag: no download.
  std::vector<std::string> mode_changed;
  // What a patcher at `from` downloads to reach `to`: every added or changed file.
  std::uint64_t download_bytes = 0;
};

[[nodiscard]] ReleaseDiff diff_manifests(const Manifest& from, const Manifest& to);

[[nodiscard]] Result<std::string> diff_text(const DiffRequest& request);
// The same as one JSON document: {"channel", "from", "to", "added",
// "removed", "changed", "mode_changed", "download_bytes"}.
[[nodiscard]] Result<std::string> diff_json(const DiffRequest& request);

} // namespace ombrel::publish
