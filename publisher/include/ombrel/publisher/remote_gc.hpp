#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/objstore/bucket.hpp>
#include <ombrel/publisher/collect_garbage.hpp>
#include <ombrel/publisher/work_progress.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ombrel::publish {

struct RemoteGcRequest {
  objstore::StoreConfig store;
  bool dry_run = false;
  // A bucket has no lock: an unnamed blob younger than this (by the store's
  // LastModified) may belong to a push still on its way, or to a channel
  // manifest a client fetched just before it was replaced, and is kept.
  std::uint64_t grace_seconds = k_default_grace_seconds;
  std::uint64_t now_unix = 0;
  // The blob keys named by the manifests a push just put in place, or in a
  // dry run would have: they count as the bucket's, channel manifests among
  // them, whatever the listing shows.
  std::optional<std::set<std::string>> pushed_blob_keys;
};

struct RemoteGcSummary {
  // Keys below the prefix, in the order they were (or would be) removed.
  std::vector<std::string> blobs;
  // The chunk indexes removed with their blobs, or left with none.
  std::vector<std::string> chunk_indexes;
  // Of the blobs.
  std::uint64_t bytes = 0;
  // Unnamed blobs kept for the grace period.
  std::size_t young = 0;
  bool dry_run = false;
};

// Removes the blobs below the bucket's prefix that no channel manifest and no
// history manifest there names and that are older than the grace period.
// The chunk index of a blob it removes goes too (before any blob); one whose
// blob is absent or unnamed but kept goes once it is itself older than the
// grace period; one whose blob is named stays. A
// manifest it cannot read, or finding no channel manifest at all, stops it
// before anything is removed. `observe` is told after every object removed, as
// Work::removing_files (not in a dry run).
[[nodiscard]] Result<RemoteGcSummary> collect_remote_garbage(const RemoteGcRequest& request,
                                                             const ProgressObserver& observe = {});

[[nodiscard]] std::string remote_gc_text(const RemoteGcSummary& summary);

} // namespace ombrel::publish
