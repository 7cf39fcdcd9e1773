#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/objstore/bucket.hpp>
#include <ombrel/publisher/work_progress.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::publish {

enum class Visibility { private_objects, public_read };
enum class ManifestEncoding { identity, gzip };

struct PushRequest {
  std::filesystem::path out;
  objstore::StoreConfig store;
  Visibility visibility = Visibility::private_objects;
  ManifestEncoding manifest_encoding = ManifestEncoding::identity;
  // Uploads at once, each over a kept-alive connection of its own.
  std::size_t jobs = 8;
  bool dry_run = false;
  // The grace period a gc of the bucket keeps unnamed blobs for, and the
  // time now: a blob stored within half of it is as safe from a gc beside
  // this push as one a manifest names.
  std::uint64_t grace_seconds = 0;
  std::uint64_t now_unix = 0;
};

struct PushSummary {
  // Keys below the prefix, in the order they were (or would be) uploaded.
  std::vector<std::string> uploaded;
  std::uint64_t bytes = 0;
  // Objects the bucket already held as they are in OUT.
  std::size_t unchanged = 0;
  // Of those, the ones a public-read push found closed to players and opened.
  std::size_t made_public_read = 0;
  // Chunk indexes left out because they do not read as their blobs'.
  std::vector<std::string> warnings;
  // The blob keys OUT's channel and history manifests name.
  std::set<std::string> named_blob_keys;
  bool dry_run = false;
};

// Told of each object once the store confirmed it (in a dry run, as it would
// be uploaded), one call at a time.
using UploadObserver = std::function<void(std::string_view key)>;

// Puts what OUT serves (channel manifests, history manifests, the blobs they
// name and those blobs' chunk indexes) below the bucket's prefix, uploading
// only what the bucket's listing lacks or holds otherwise: blobs and their
// indexes first, then history manifests, then channel manifests, each stage begun only once the one
// before was confirmed whole, so a channel manifest never names a blob the bucket lacks. Holds
// OUT's lock. A failure names what was done; running it again finishes.
[[nodiscard]] Result<PushSummary> push_to_bucket(const PushRequest& request,
                                                 const ProgressObserver& observe = {},
                                                 const UploadObserver& uploaded = {});

// The warnings, then the last line of a push: "uploaded 3 objects (1024
// bytes), 10 already in place".
[[nodiscard]] std::string push_summary_text(const PushSummary& summary);

} // namespace ombrel::publish
