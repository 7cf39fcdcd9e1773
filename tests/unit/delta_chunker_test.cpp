/*
 * Checks the content-defined chunker and the parameters it picks for a blob size. Every cut list
 * must tile its input with lengths inside the parameter bounds. Cuts must not depend on how the
 * bytes are fed in or on whether they come from a file. A fixed input must keep its fixed lengths
 * and first hash. A local edit must leave the delta planner fetching only a few chunks. Inputs
 * come from the seeded generator, so every run cuts the same bytes.
 */
#include "delta_test_data.hpp"
#include "temp_dir.hpp"

#include <ombrel/core/posix_file.hpp>
#include <ombrel/delta/chunker.hpp>
#include <ombrel/delta/planner.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <numeric>
#include <string>

namespace ombrel::delta {
namespace {

using test::random_bytes;

// These bounds use the same ratios that chunk_params_for produces: the minimum is a quarter of the
// average and the maximum is four times it. A megabyte of input then gives hundreds of chunks.
constexpr ChunkParams k_small{.min_size = 1024, .avg_size = 4096, .max_size = 16384};

// The chunks must tile [0, size) with no gap and no overlap. None may be longer than max_size, and
// all but the last must be at least min_size, so only the final chunk may be short. An empty list
// passes only when size is 0.
void expect_well_formed(const std::vector<Chunk>& chunks, std::size_t size,
                        const ChunkParams& params) {
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].offset, offset) << "chunk " << i;
    EXPECT_LE(chunks[i].length, params.max_size) << "chunk " << i;
    if (i + 1 < chunks.size()) {
      EXPECT_GE(chunks[i].length, params.min_size) << "chunk " << i;
    }
    offset += chunks[i].length;
  }
  EXPECT_EQ(offset, size);
}

TEST(ChunkParamsFor, GrowWithTheBlobWithinBounds) {
  struct Case {
    std::uint64_t blob_size;
    std::uint32_t avg;
  };
  // Small blobs get the 8 KiB floor, and 256 MiB / 16 KiB gives 16384 chunks. The 40 GiB row
  // expects 256 KiB, although 40 GiB / 16384 would be 2.5 MiB.
  const Case cases[] = {
      {0, 8 * 1024},
      {1024 * 1024, 8 * 1024},
      {256ULL * 1024 * 1024, 16 * 1024},
      // 500 MB / 16384 is 30518: nearer 32 KiB than 16 KiB.
      {500'000'000, 32 * 1024},
      {40ULL * 1024 * 1024 * 1024, 256 * 1024},
  };
  for (const Case& c : cases) {
    const ChunkParams params = chunk_params_for(c.blob_size);
    // The fields are in the order minimum, average, maximum, so an average of 32768 must give
    // {8192, 32768, 131072}.
    EXPECT_EQ(params, (ChunkParams{c.avg / 4, c.avg, c.avg * 4})) << c.blob_size;
    EXPECT_TRUE(usable(params)) << c.blob_size;
  }
}

TEST(Chunker, CutsWithinBoundsAndCoversTheInput) {
  const auto data = random_bytes(1024 * 1024, 1);
  const auto chunks = chunk_bytes(data, k_small);
  expect_well_formed(chunks, data.size(), k_small);
  // Normalized chunking keeps the mean near the average asked for.
  const double mean = static_cast<double>(data.size()) / static_cast<double>(chunks.size());
  // For 1048576 bytes, these bounds on the mean allow between 171 and 341 chunks.
  EXPECT_GT(mean, 0.75 * k_small.avg_size);
  EXPECT_LT(mean, 1.5 * k_small.avg_size);
}

TEST(Chunker, UniformBytesAreCutAtTheMaximum) {
  // Zero bytes never produce a content cut, so each chunk runs to max_size. Since 100000 = 6 ×
  // 16384 + 1696, the result is seven chunks with a 1696-byte tail, and equal contents give equal
  // hashes.
  const std::vector<std::byte> zeros(100'000);
  const auto chunks = chunk_bytes(zeros, k_small);
  expect_well_formed(chunks, zeros.size(), k_small);
  ASSERT_EQ(chunks.size(), 7U);
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].length, k_small.max_size);
    EXPECT_EQ(chunks[i].hash, chunks[0].hash);
  }
  EXPECT_EQ(chunks.back().length, 100'000 - 6 * k_small.max_size);
}

TEST(Chunker, PiecesOfAnySizeCutAsOneBuffer) {
  const auto data = random_bytes(300'000, 2);
  const auto whole = chunk_bytes(data, k_small);
  // The sizes fall below the minimum, equal the average and exceed the maximum, so a cut can land
  // inside one piece or after several pieces.
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{7}, std::size_t{1000}, std::size_t{4096}, std::size_t{65537}}) {
    Chunker chunker(k_small);
    std::vector<Chunk> chunks;
    for (std::size_t at = 0; at < data.size(); at += piece) {
      // The last piece is clipped to what remains: with 7-byte pieces, the 300000 bytes end in a
      // 1-byte piece.
      chunker.update(std::span(data).subspan(at, std::min(piece, data.size() - at)), chunks);
    }
    // finish emits the trailing chunk that update holds back, so the list must match only after
    // this call.
    chunker.finish(chunks);
    EXPECT_EQ(chunks, whole) << "pieces of " << piece;
  }
}

TEST(Chunker, FileCutsAsBytesInMemory) {
  test::TempDir dir;
  // Larger than the read buffer, so chunks span reads.
  const auto data = random_bytes(3 * 1024 * 1024 + 123, 3);
  const auto path = dir / "blob";
  test::write_file(path, std::string(reinterpret_cast<const char*>(data.data()), data.size()));
  const UniqueFd fd = open_fd(path, O_RDONLY).value();
  // The parameters are those chunk_params_for picks for this size, and the list must equal what
  // cutting the same bytes in memory gives.
  const auto chunks = chunk_file(fd, chunk_params_for(data.size()), path);
  ASSERT_TRUE(chunks) << chunks.error().message();
  EXPECT_EQ(*chunks, chunk_bytes(data, chunk_params_for(data.size())));
}

// The cut points are part of the format: a client must cut its file where
// the publisher cut the blob, whichever version of this code each runs.
TEST(Chunker, CutPointsNeverChange) {
  const auto data = random_bytes(64 * 1024, 4);
  std::vector<std::uint32_t> lengths;
  for (const Chunk& chunk : chunk_bytes(data, k_small)) {
    lengths.push_back(chunk.length);
  }
  // These lengths sum to 65536. The last one, 529, is under min_size, which is allowed only
  // because it ends the input.
  EXPECT_EQ(lengths, (std::vector<std::uint32_t>{9428, 4748, 4117, 2634, 6721, 4115, 7312, 4119,
                                                 5519, 4188, 4975, 1096, 6035, 529}));
  const auto first = chunk_bytes(data, k_small).front().hash;
  EXPECT_EQ(first, (ChunkHash{0x70, 0x98, 0x5b, 0x62, 0xf7, 0xab, 0xd7, 0x5d, 0x9d, 0xfe, 0xfc,
                              0x3f, 0x73, 0x4d, 0x6d, 0x36}));
}

std::vector<std::byte> edited(std::vector<std::byte> data, std::size_t at, std::size_t removed,
                              std::span<const std::byte> inserted) {
  // The vector is taken by value, so each case edits a fresh copy. Erasing and then inserting at
  // the same offset makes 700 removed and 700 inserted a replacement, and an offset equal to the
  // size appends.
  data.erase(data.begin() + static_cast<std::ptrdiff_t>(at),
             data.begin() + static_cast<std::ptrdiff_t>(at + removed));
  data.insert(data.begin() + static_cast<std::ptrdiff_t>(at), inserted.begin(), inserted.end());
  return data;
}

TEST(Chunker, EditsChangeOnlyTheChunksAroundThem) {
  const auto original = random_bytes(2 * 1024 * 1024, 5);
  const auto patch = random_bytes(700, 6);
  struct Case {
    const char* name;
    std::size_t at;
    std::size_t removed;
    std::size_t inserted;
  };
  const std::size_t middle = original.size() / 2;
  const Case cases[] = {
      {"insert at start", 0, 0, 700},
      {"insert in the middle", middle, 0, 700},
      {"insert at end", original.size(), 0, 700},
      {"remove in the middle", middle, 700, 0},
      {"remove at start", 0, 700, 0},
      {"replace in the middle", middle, 700, 700},
      {"insert one byte", middle, 0, 1},
  };
  const auto before = chunk_bytes(original, k_small);
  for (const Case& c : cases) {
    const auto changed = edited(original, c.at, c.removed, std::span(patch).first(c.inserted));
    const auto after = chunk_bytes(changed, k_small);
    // The edited file is the target, and the old chunks are what the client already holds locally.
    const DeltaPlan plan = plan_delta(after, before);
    // Only the chunks touching the edit (and, rarely, one cut the edit moved)
    // are new: at most three chunks' worth, however long the file.
    EXPECT_LE(plan.remote_bytes, 3 * k_small.max_size) << c.name;
    // Every byte of the edited file must come from exactly one source, with none counted twice.
    EXPECT_EQ(plan.local_bytes + plan.remote_bytes, changed.size()) << c.name;
  }
}

} // namespace
} // namespace ombrel::delta
