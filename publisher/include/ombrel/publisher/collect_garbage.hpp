#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/publisher/work_progress.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::publish {

// A week: far beyond any sane cache time of a channel manifest and the
// length of one update.
constexpr std::uint64_t k_default_grace_seconds = 7 * 24 * 60 * 60;

struct GcRequest {
  std::filesystem::path out;
  // History manifests kept per channel, newest versions first; the one a
  // channel serves is always kept. Every one when absent.
  std::optional<std::size_t> keep;
  bool dry_run = false;
  // How long the blobs of a replaced channel manifest are kept after OUT
  // stopped serving it, for clients that fetched it just before.
  std::uint64_t grace_seconds = k_default_grace_seconds;
  // The wall clock.
  std::uint64_t now_unix = 0;
};

struct GcSummary {
  // Paths below OUT, "/"-separated, in the order they were (or would be) removed.
  std::vector<std::string> history;
  // Replaced channel manifests past the grace period.
  std::vector<std::string> retired;
  std::vector<std::string> blobs;
  // Chunk indexes whose blob goes too, or went before.
  std::vector<std::string> chunk_indexes;
  std::vector<std::string> leftovers;
  // Of the blobs and their chunk indexes.
  std::uint64_t bytes = 0;
  bool dry_run = false;
};

// Removes history manifests beyond `keep` and replaced channel manifests past
// the grace period, then every blob that no channel, no kept history manifest
// and no replaced manifest within its grace period names, with its chunk index (an index
// lives exactly as long as its blob), and the temporary files interrupted writes left behind. Holds
// OUT's lock, so no release can be writing meanwhile; a manifest it cannot read, or finding no
// channel manifest at all, stops it before anything is removed. `observe` is told after every file
// removed, as Work::removing_files (not in a dry run).
[[nodiscard]] Result<GcSummary> collect_garbage(const GcRequest& request,
                                                const ProgressObserver& observe = {});

[[nodiscard]] std::string gc_text(const GcSummary& summary);

} // namespace ombrel::publish
