/*
 * Checks plan_delta and remote_ranges. plan_delta takes each target chunk from a local chunk of
 * equal hash and equal length, and fetches it remotely otherwise. It merges neighbouring steps
 * whose target and source offsets both continue. remote_ranges lists the remote steps as byte
 * ranges.
 */
#include <ombrel/delta/planner.hpp>

#include <gtest/gtest.h>

namespace ombrel::delta {
namespace {

// Chunks of the given lengths laid end to end, each named by a tag byte that
// stands for its contents.
std::vector<Chunk> chunks_of(std::initializer_list<std::pair<std::uint8_t, std::uint32_t>> list) {
  std::vector<Chunk> chunks;
  std::uint64_t offset = 0;
  for (const auto& [tag, length] : list) {
    Chunk chunk{.offset = offset, .length = length, .hash = {}};
    chunk.hash.fill(tag);
    chunks.push_back(chunk);
    offset += length;
  }
  return chunks;
}

TEST(PlanDelta, MergesNeighbouringRangesOfEachSource) {
  const auto local = chunks_of({{1, 100}, {2, 100}, {3, 100}, {4, 100}});
  // 1 2 are in order locally; 9 8 are new; 4 then 3 are swapped; 7 new.
  const auto target =
      chunks_of({{1, 100}, {2, 100}, {9, 50}, {8, 60}, {4, 100}, {3, 100}, {7, 10}});
  const DeltaPlan plan = plan_delta(target, local);
  // Each step reads source, target offset, source offset, length. Chunks 1 and 2 merge into
  // 0..200, and the new 9 and 8 merge into 110 remote bytes at 200. Chunks 4 and 3 stay apart
  // because their local offsets, 300 then 200, do not continue.
  const std::vector<PlanStep> expected = {
      {Source::local, 0, 0, 200},     {Source::remote, 200, 200, 110},
      {Source::local, 310, 300, 100}, {Source::local, 410, 200, 100},
      {Source::remote, 510, 510, 10},
  };
  EXPECT_EQ(plan.steps, expected);
  EXPECT_EQ(plan.local_bytes, 400U);
  EXPECT_EQ(plan.remote_bytes, 120U);
  EXPECT_EQ(remote_ranges(plan), (std::vector<ByteRange>{{200, 110}, {510, 10}}));
}

TEST(PlanDelta, SameHashOfAnotherLengthIsFetched) {
  const auto local = chunks_of({{1, 100}});
  const auto target = chunks_of({{1, 99}});
  const DeltaPlan plan = plan_delta(target, local);
  // Tag 1 matches, but 99 differs from the local 100, so the chunk is fetched.
  EXPECT_EQ(plan.steps, (std::vector<PlanStep>{{Source::remote, 0, 0, 99}}));
}

TEST(PlanDelta, NothingLocalFetchesTheWholeBlobInOneRange) {
  const auto target = chunks_of({{1, 100}, {2, 100}, {3, 5}});
  const DeltaPlan plan = plan_delta(target, {});
  // With no local chunks, the three target chunks merge into one fetch of 205 bytes.
  EXPECT_EQ(remote_ranges(plan), (std::vector<ByteRange>{{0, 205}}));
  EXPECT_EQ(plan.local_bytes, 0U);
}

TEST(PlanDelta, RepeatedChunkComesFromItsFirstLocalCopy) {
  const auto local = chunks_of({{5, 10}, {1, 100}, {1, 100}});
  const auto target = chunks_of({{1, 100}, {1, 100}});
  const DeltaPlan plan = plan_delta(target, local);
  // Both copies come from local offset 10, the first of the two equal chunks. They stay two steps
  // because 10 + 100 is not 10.
  EXPECT_EQ(plan.steps,
            (std::vector<PlanStep>{{Source::local, 0, 10, 100}, {Source::local, 100, 10, 100}}));
}

} // namespace
} // namespace ombrel::delta
