#include <ombrel/delta/planner.hpp>

#include <cstring>
#include <unordered_map>

namespace ombrel::delta {
namespace {

struct ChunkKey {
  ChunkHash hash;
  std::uint32_t length;

  friend bool operator==(const ChunkKey&, const ChunkKey&) = default;
};

// The hash is already uniform: its first eight bytes are a good bucket key.
struct ChunkKeyHasher {
  std::size_t operator()(const ChunkKey& key) const noexcept {
    std::uint64_t word = 0;
    std::memcpy(&word, key.hash.data(), sizeof word);
    return static_cast<std::size_t>(word ^ key.length);
  }
};

// Appends a step, or lengthens the last one when the new one continues it in
// both the target and the source.
void append(DeltaPlan& plan, const PlanStep& step) {
  if (!plan.steps.empty()) {
    PlanStep& last = plan.steps.back();
    if (last.source == step.source && last.target_offset + last.length == step.target_offset &&
        last.source_offset + last.length == step.source_offset) {
      last.length += step.length;
      return;
    }
  }
  plan.steps.push_back(step);
}

} // namespace

DeltaPlan plan_delta(std::span<const Chunk> target, std::span<const Chunk> local) {
  // The first local copy of each chunk: any copy has the same bytes, and the
  // first keeps neighbouring chunks of a repeated run together.
  std::unordered_map<ChunkKey, std::uint64_t, ChunkKeyHasher> local_offsets;
  local_offsets.reserve(local.size());
  for (const Chunk& chunk : local) {
    local_offsets.try_emplace(ChunkKey{chunk.hash, chunk.length}, chunk.offset);
  }
  DeltaPlan plan;
  for (const Chunk& chunk : target) {
    const auto found = local_offsets.find(ChunkKey{chunk.hash, chunk.length});
    if (found != local_offsets.end()) {
      append(plan, PlanStep{Source::local, chunk.offset, found->second, chunk.length});
      plan.local_bytes += chunk.length;
    } else {
      append(plan, PlanStep{Source::remote, chunk.offset, chunk.offset, chunk.length});
      plan.remote_bytes += chunk.length;
    }
  }
  return plan;
}

std::vector<ByteRange> remote_ranges(const DeltaPlan& plan) {
  std::vector<ByteRange> ranges;
  for (const PlanStep& step : plan.steps) {
    if (step.source == Source::remote) {
      ranges.push_back(ByteRange{step.source_offset, step.length});
    }
  }
  return ranges;
}

} // namespace ombrel::delta
