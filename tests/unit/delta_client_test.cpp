/*
 * Checks the client side of delta downloads. ChunkVerifier takes byte ranges against an index's
 * chunk list. It accepts pieces of any size and ranges in any order, as long as each chunk is
 * filled from its start. It refuses wrong hashes and misaligned starts with exact messages, lets a
 * set number of mismatches through, and reports a half-filled chunk at finish. A last test fixes
 * how a delta temporary is named beside the patcher's part file.
 */
#include <ombrel/delta/chunker.hpp>
#include <ombrel/delta_client/assemble.hpp>
#include <ombrel/delta_client/chunk_verifier.hpp>
#include <ombrel/patcher/part_name.hpp>

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace ombrel::delta_client {
namespace {

// Small bounds, so the 64 KiB fixture splits into many chunks.
constexpr delta::ChunkParams k_params{.min_size = 256, .avg_size = 1024, .max_size = 4096};

std::vector<std::byte> random_bytes(std::size_t size) {
  std::mt19937 random(5);
  std::vector<std::byte> bytes(size);
  for (std::byte& byte : bytes) {
    // Only the low eight bits of each 32-bit draw are kept, and the fixed seed gives the same
    // bytes on every run.
    byte = static_cast<std::byte>(random());
  }
  return bytes;
}

struct Fixture {
  // data is declared before chunks, so it is filled before chunks is cut from it.
  std::vector<std::byte> data = random_bytes(64 * 1024);
  std::vector<delta::Chunk> chunks = delta::chunk_bytes(data, k_params);
};

TEST(ChunkVerifier, TakesChunksInPiecesOfAnySizeAndInAnyOrderOfChunks) {
  const Fixture fixture;
  ASSERT_GT(fixture.chunks.size(), 8U);
  // A 5000-byte piece exceeds max_size, so one take can span the end of a chunk.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{5000}}) {
    ChunkVerifier verifier(fixture.chunks);
    // The last chunks first, then the others: ranges come in any order.
    const std::uint64_t split = fixture.chunks[fixture.chunks.size() / 2].offset;
    for (const auto& [from, to] : {std::pair{split, std::uint64_t{fixture.data.size()}},
                                   std::pair{std::uint64_t{0}, split}}) {
      for (std::uint64_t at = from; at < to; at += piece) {
        // The last piece of each range is clipped to that range's end.
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(piece, to - at));
        ASSERT_TRUE(verifier.take(at, std::span(fixture.data).subspan(at, count))) << piece;
      }
    }
    EXPECT_TRUE(verifier.finish());
  }
}

TEST(ChunkVerifier, RefusesBytesThatAreNotTheIndexedChunks) {
  const Fixture fixture;
  const delta::Chunk& second = fixture.chunks[1];
  struct Case {
    std::string_view name;
    std::uint64_t offset;
    std::size_t length;
    std::size_t flipped; // index into the piece of a byte to change, or npos
    std::string error;
  };
  const std::size_t none = std::string::npos;
  const Case cases[] = {
      {"a changed byte", second.offset, second.length, 3,
       "the " + std::to_string(second.length) + " bytes at " + std::to_string(second.offset) +
           " do not have the hash the index lists"},
      {"bytes off a chunk's start", second.offset + 1, 10, none,
       "bytes at " + std::to_string(second.offset + 1) + " start no chunk of the index"},
  };
  for (const Case& c : cases) {
    ChunkVerifier verifier(fixture.chunks);
    // Both bounds are clamped to the data size, so a case cannot index past the end.
    std::vector<std::byte> piece(
        fixture.data.begin() +
            static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(c.offset, fixture.data.size())),
        fixture.data.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(
                                   c.offset + c.length, fixture.data.size())));
    if (c.flipped != none) {
      piece[c.flipped] ^= std::byte{1};
    }
    const Status taken = verifier.take(c.offset, piece);
    ASSERT_FALSE(taken) << c.name;
    EXPECT_EQ(taken.error().message(), c.error) << c.name;
  }
}

TEST(ChunkVerifier, ToleratedMismatchesPassAndTheNextFails) {
  const Fixture fixture;
  std::vector<std::byte> data = fixture.data;
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{3}}) {
    // Flips the first byte of the second chunk and of the fourth chunk.
    data[fixture.chunks[chunk].offset] ^= std::byte{1};
  }
  // With one mismatch allowed, chunk 1 passes and chunk 3, the second bad chunk, is refused.
  ChunkVerifier verifier(fixture.chunks, 1);
  for (std::size_t chunk = 0; chunk < 3; ++chunk) {
    const delta::Chunk& taken = fixture.chunks[chunk];
    EXPECT_TRUE(verifier.take(taken.offset, std::span(data).subspan(taken.offset, taken.length)));
  }
  const delta::Chunk& fourth = fixture.chunks[3];
  const Status refused =
      verifier.take(fourth.offset, std::span(data).subspan(fourth.offset, fourth.length));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the " + std::to_string(fourth.length) + " bytes at " +
                                           std::to_string(fourth.offset) +
                                           " do not have the hash the index lists");
}

TEST(ChunkVerifier, AChunkLeftHalfDoneFailsAtTheEnd) {
  const Fixture fixture;
  ChunkVerifier verifier(fixture.chunks);
  const delta::Chunk& first = fixture.chunks[0];
  ASSERT_TRUE(verifier.take(0, std::span(fixture.data).first(10)));
  // Only ten bytes of chunk 0 are in when bytes at chunk 2's offset arrive.
  const Status jumped = verifier.take(fixture.chunks[2].offset,
                                      std::span(fixture.data).subspan(fixture.chunks[2].offset, 1));
  ASSERT_FALSE(jumped);
  EXPECT_EQ(jumped.error().message(), "bytes at " + std::to_string(fixture.chunks[2].offset) +
                                          " arrived before chunk 0 was complete");
  // A fresh verifier is used, since the one above has already failed.
  ChunkVerifier half(fixture.chunks);
  ASSERT_TRUE(half.take(0, std::span(fixture.data).first(10)));
  const Status finished = half.finish();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message(),
            "chunk at 0 ended after 10 of its " + std::to_string(first.length) + " bytes");
}

TEST(DeltaTemporary, EndsInPartYetIsNoPartFileThePatcherNames) {
  const std::string sha(64, 'a');
  const std::string part = *part_file_name("data/big.pak", sha);
  // The directory is dropped, and the first twelve digits of the digest come before .part.
  EXPECT_EQ(part, "big.pak.aaaaaaaaaaaa.part");
  EXPECT_EQ(delta_temporary_name(part), "big.pak.aaaaaaaaaaaa.delta.part");
  // The temporary of one file is never another file's part file.
  EXPECT_NE(*part_file_name("data/big.pak.aaaaaaaaaaaa.delta", sha), delta_temporary_name(part));
}

} // namespace
} // namespace ombrel::delta_client
