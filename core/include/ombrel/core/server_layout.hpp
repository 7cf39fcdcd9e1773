#pragma once

#include <string>
#include <string_view>

// Where a patch server keeps what it serves, relative to its base address:
// the patcher requests these paths, the publisher writes them below its
// output directory. "/" separates the pieces on every host.
namespace ombrel::server_layout {

inline constexpr std::string_view k_channels_dir = "channels";
inline constexpr std::string_view k_blobs_dir = "blobs";
inline constexpr std::string_view k_releases_dir = "releases";
// The ending of every manifest file's name.
inline constexpr std::string_view k_manifest_suffix = ".json";

// "channels/{channel}.json": the manifest a channel serves now.
[[nodiscard]] std::string channel_manifest_path(std::string_view channel);

// "blobs/{sha256}": the contents of every file with that digest.
[[nodiscard]] std::string blob_path(std::string_view sha256);

// The ending of a chunk index's name, after its blob's digest.
inline constexpr std::string_view k_chunk_index_suffix = ".chunks";

// "blobs/{sha256}.chunks": the index of that blob's chunks, for delta
// updates; only blobs worth it have one.
[[nodiscard]] std::string chunk_index_path(std::string_view sha256);

// "releases/{channel}": every release a channel has had.
[[nodiscard]] std::string history_dir_path(std::string_view channel);

// "releases/{channel}/{version}.json", the version's control characters,
// DEL, "/", "\" and "%" written as "%XX" so that it names one file.
[[nodiscard]] std::string history_manifest_path(std::string_view channel, std::string_view version);

} // namespace ombrel::server_layout
