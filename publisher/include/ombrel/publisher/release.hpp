#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/core/manifest.hpp>
#include <ombrel/core/manifest_signature.hpp>
#include <ombrel/publisher/channel_guard.hpp>
#include <ombrel/publisher/chunk_index_store.hpp>
#include <ombrel/publisher/source_tree.hpp>
#include <ombrel/publisher/work_progress.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::publish {

struct ReleaseRequest {
  std::filesystem::path source;
  std::filesystem::path out;
  std::string app_id;
  std::string channel;
  std::string version;
  std::optional<std::filesystem::path> signing_key;
  // Seconds since the Unix epoch: the clock, or SOURCE_DATE_EPOCH (release_time).
  std::uint64_t created_unix = 0;
  // The channel guards (channel_guard.hpp) to publish over, with a warning each.
  Overrides overrides;
  // Checks and hashes everything, writes nothing.
  bool dry_run = false;
  // Lets names through that only a case-sensitive file system keeps apart.
  bool case_sensitive_only = false;
  // The wall clock, whatever created_unix says: when OUT stops serving the
  // manifest this release replaces (serve_document).
  std::uint64_t now_unix = 0;
  // Blobs of at least this many bytes get a chunk index for delta updates
  // beside them, durable with them; 0 for none.
  std::uint64_t chunk_index_min_size = k_default_chunk_index_min_size;
};

struct ReleaseSummary {
  std::filesystem::path manifest_path;
  std::filesystem::path history_path;
  std::size_t files = 0;
  std::uint64_t bytes = 0;
  std::size_t new_blobs = 0;
  std::uint64_t new_bytes = 0;
  // The signer's key in the patcher's --trusted-public-key form; none when unsigned.
  std::optional<std::string> public_key;
  std::vector<SkippedPath> skipped;
  // Blobs whose name was right and contents wrong, written again (digests).
  std::vector<std::string> repaired_blobs;
  // Passed only because the request said so: name clashes and channel guards.
  std::vector<std::string> warnings;
  // Nothing was published to the channel before.
  bool new_channel = false;
  bool dry_run = false;
};

// Publishes the source tree as OUT/blobs/{sha256}, OUT/releases/{channel}/{version}.json
// and OUT/channels/{channel}.json. Everything that can be refused is refused
// before OUT is touched; every blob is durable before the manifests that name
// it, which are written last. `observe` is told after every file hashed (and
// its blob written where needed), as Work::hashing_files.
[[nodiscard]] Result<ReleaseSummary> publish_release(const ReleaseRequest& request,
                                                     const ProgressObserver& observe);

// The channel becomes the file name channels/{channel}.json and, in the
// patcher, part of the manifest's address: no spaces, control characters or
// any of / \ ? # %, and short enough for that file name.
[[nodiscard]] Status check_channel_name(std::string_view channel);

// The version names the channel's history file releases/{channel}/{name}.json,
// which must fit in a file name.
[[nodiscard]] Status check_version_label(std::string_view channel, std::string_view version);

class SigningKey;

// Signs the manifest, and refuses to publish a signature that the patcher,
// trusting this very key, would refuse.
[[nodiscard]] Result<ManifestSignature> sign_manifest(const Manifest& manifest,
                                                      const SigningKey& key);

} // namespace ombrel::publish
