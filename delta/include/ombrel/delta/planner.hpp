#pragma once

#include <ombrel/delta/chunker.hpp>

#include <cstdint>
#include <span>
#include <vector>

namespace ombrel::delta {

// Where one stretch of the new file comes from.
enum class Source { local, remote };

// `length` bytes of the new file at `target_offset`, read from `source_offset`
// of the local file or of the remote blob (for the blob, the same offset).
struct PlanStep {
  Source source = Source::remote;
  std::uint64_t target_offset = 0;
  std::uint64_t source_offset = 0;
  std::uint64_t length = 0;

  friend bool operator==(const PlanStep&, const PlanStep&) = default;
};

// The new file, front to back, as the fewest steps: neighbouring remote
// stretches are one range, and so are neighbouring local ones that lie next
// to each other in the local file too.
struct DeltaPlan {
  std::vector<PlanStep> steps;
  std::uint64_t local_bytes = 0;
  std::uint64_t remote_bytes = 0;
};

struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;

  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Builds the new file (its chunks `target`, in order, as an index gives them)
// from the local file's chunks `local` wherever a chunk of the same length
// and hash exists there, and from the blob elsewhere.
[[nodiscard]] DeltaPlan plan_delta(std::span<const Chunk> target, std::span<const Chunk> local);

// The byte ranges of the blob that the plan fetches, in order.
[[nodiscard]] std::vector<ByteRange> remote_ranges(const DeltaPlan& plan);

} // namespace ombrel::delta
