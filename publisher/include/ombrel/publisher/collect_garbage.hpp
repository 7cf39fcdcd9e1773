#pragma once

#include <ombrel/core/error.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::publish {

struct GcRequest {
  std::filesystem::path out;
  // History manifests kept per channel, newest versions first; the one a
  // channel serves is always kept. Every one when absent.
  std::optional<std::size_t> keep;
  bool dry_run = false;
};

struct GcSummary {
  // Paths below OUT, "/"-separated, in the order they were (or would be) removed.
  std::vector<std::string> history;
  std::vector<std::string> blobs;
  std::vector<std::string> leftovers;
  // Of the blobs.
  std::uint64_t bytes = 0;
  bool dry_run = false;
};

// Removes history manifests beyond `keep`, then every blob that no channel and
// no kept history manifest names, and the temporary files interrupted writes
// left behind. Holds OUT's lock, so no release can be writing meanwhile; a
// manifest it cannot read, or finding no channel manifest at all, stops it
// before anything is removed.
[[nodiscard]] Result<GcSummary> collect_garbage(const GcRequest& request);

[[nodiscard]] std::string gc_text(const GcSummary& summary);

} // namespace ombrel::publish
