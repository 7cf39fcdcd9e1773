/*
 * Checks the chunk index format. The header is little-endian and holds the magic, format, flags,
 * blob size, raw blob digest, the three chunk sizes and the chunk count. One entry follows per
 * chunk, then a SHA-256 trailer over all the bytes before it. A written index must read back
 * equal, have the size chunk_index_size gives and reach but never pass max_chunk_index_size. The
 * reader must refuse damaged indexes, altered ones resealed with a correct trailer, and any index
 * whose size or digest differs from the caller's expected identity. Each refusal must carry an
 * exact error chain.
 */
#include "delta_test_data.hpp"

#include <ombrel/core/server_layout.hpp>
#include <ombrel/delta/chunk_index.hpp>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <string>

namespace ombrel::delta {
namespace {

using test::random_bytes;

constexpr std::string_view k_blob_sha256 =
    "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// 200000 seeded bytes cut with the same bounds that the layout test reads back at offsets 56 to
// 64.
ChunkIndex sample_index() {
  const auto blob = random_bytes(200'000, 7);
  const ChunkParams params{.min_size = 1024, .avg_size = 4096, .max_size = 16384};
  return ChunkIndex{.blob_size = blob.size(),
                    .blob_sha256 = std::string(k_blob_sha256),
                    .params = params,
                    .chunks = chunk_bytes(blob, params)};
}

// The identity against which the reader compares the index's own size and digest.
BlobIdentity identity_of(const ChunkIndex& index) {
  return BlobIdentity{.sha256 = index.blob_sha256, .size = index.blob_size};
}

std::vector<std::byte> bytes_of(const ChunkIndex& index) {
  auto bytes = write_chunk_index(index);
  EXPECT_TRUE(bytes) << bytes.error().message();
  return bytes.value();
}

// Writes little-endian over four bytes in place and leaves the trailer stale, unless reseal
// follows.
void put_u32(std::vector<std::byte>& bytes, std::size_t at, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i) {
    bytes[at + i] = static_cast<std::byte>(value >> (8 * i));
  }
}

void put_u64(std::vector<std::byte>& bytes, std::size_t at, std::uint64_t value) {
  for (std::size_t i = 0; i < 8; ++i) {
    bytes[at + i] = static_cast<std::byte>(value >> (8 * i));
  }
}

// Makes the trailer right again after a change, as a hostile server would.
void reseal(std::vector<std::byte>& bytes) {
  // The trailer is the last k_index_trailer_size bytes. The SHA-256 of everything before it is
  // written there, so only the reader's field checks can catch the change.
  const std::size_t body = bytes.size() - k_index_trailer_size;
  ASSERT_EQ(EVP_Digest(bytes.data(), body, reinterpret_cast<unsigned char*>(bytes.data() + body),
                       nullptr, EVP_sha256(), nullptr),
            1);
}

std::string joined_chain(const Error& error) {
  std::string text;
  for (const auto& message : error.chain()) {
    // Joins the messages in chain order with ": ", the way the expected strings are written.
    text += text.empty() ? message : ": " + message;
  }
  return text;
}

TEST(ChunkIndex, LivesBesideItsBlob) {
  EXPECT_EQ(server_layout::chunk_index_path(k_blob_sha256),
            "blobs/" + std::string(k_blob_sha256) + ".chunks");
}

TEST(ChunkIndex, RoundTrips) {
  const ChunkIndex index = sample_index();
  const auto bytes = bytes_of(index);
  // The writer's output length must match the size derived from the chunk count.
  EXPECT_EQ(bytes.size(), chunk_index_size(index.chunks.size()));
  const auto read = read_chunk_index(bytes, identity_of(index));
  ASSERT_TRUE(read) << joined_chain(read.error());
  EXPECT_EQ(*read, index);
}

TEST(ChunkIndex, LayoutIsLittleEndianAsDocumented) {
  const ChunkIndex index = sample_index();
  const auto bytes = bytes_of(index);
  // The magic sits at 0, format 1 at 8 and flags 0 at 12, with the blob size as a u64 at 16. The
  // digest is stored as 32 raw bytes from 24, so hex 00 11 becomes the bytes 0x00 0x11. The three
  // sizes follow at 56, 60 and 64 and the count at 68. The first entry's length is at 72, with its
  // hash right after.
  EXPECT_EQ(std::memcmp(bytes.data(), "OMBRCHK\x01", 8), 0);
  const auto u32_at = [&](std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      value |= std::to_integer<std::uint32_t>(bytes[at + i]) << (8 * i);
    }
    return value;
  };
  EXPECT_EQ(u32_at(8), 1U);
  EXPECT_EQ(u32_at(12), 0U);
  EXPECT_EQ(u32_at(16), 200'000U);
  EXPECT_EQ(std::to_integer<int>(bytes[24]), 0x00);
  EXPECT_EQ(std::to_integer<int>(bytes[25]), 0x11);
  EXPECT_EQ(u32_at(56), 1024U);
  EXPECT_EQ(u32_at(60), 4096U);
  EXPECT_EQ(u32_at(64), 16384U);
  EXPECT_EQ(u32_at(68), index.chunks.size());
  EXPECT_EQ(u32_at(72), index.chunks[0].length);
  EXPECT_EQ(std::to_integer<std::uint8_t>(bytes[76]), index.chunks[0].hash[0]);
}

TEST(ChunkIndex, NoAcceptedIndexIsLongerThanTheBound) {
  // The smallest chunks any index may have, and one short chunk at the end.
  const ChunkParams params{.min_size = 64, .avg_size = 64, .max_size = 64};
  // 645 bytes cut at exactly 64 give ten 64-byte chunks and a 5-byte tail, eleven entries in all.
  // The bound must equal that size.
  const auto blob = random_bytes(64 * 10 + 5, 8);
  const ChunkIndex index{.blob_size = blob.size(),
                         .blob_sha256 = std::string(k_blob_sha256),
                         .params = params,
                         .chunks = chunk_bytes(blob, params)};
  const auto bytes = bytes_of(index);
  ASSERT_TRUE(read_chunk_index(bytes, identity_of(index)));
  EXPECT_EQ(bytes.size(), max_chunk_index_size(blob.size()));
}

TEST(ChunkIndex, WriterRefusesABadDigest) {
  ChunkIndex index = sample_index();
  // Eight digits instead of 64, so the writer refuses it.
  index.blob_sha256 = "00112233";
  const auto bytes = write_chunk_index(index);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), "blob digest \"00112233\" is not 64 lower-case hex digits");
}

TEST(ChunkIndex, ReaderRefusesDamagedAndHostileIndexes) {
  const ChunkIndex index = sample_index();
  const std::size_t count = index.chunks.size();
  const std::string count_text = std::to_string(count);
  const std::string size_text = std::to_string(chunk_index_size(count));
  const std::size_t first_entry = k_index_header_size;
  struct Case {
    const char* name;
    std::function<void(std::vector<std::byte>&)> damage;
    std::string error;
  };
  // Cases that change a header field reseal the trailer, so the reader gets past the checksum to
  // the field check. Cases that do not reseal show that length and magic are checked before the
  // trailer.
  const Case cases[] = {
      {"empty", [](auto& b) { b.clear(); }, "chunk index is 0 bytes, too short for any index"},
      {"short", [](auto& b) { b.resize(103); },
       "chunk index is 103 bytes, too short for any index"},
      {"truncated", [](auto& b) { b.pop_back(); },
       "chunk index is " + std::to_string(chunk_index_size(count) - 1) + " bytes, not " +
           size_text + " for " + count_text + " chunks"},
      {"long", [](auto& b) { b.push_back(std::byte{0}); },
       "chunk index is " + std::to_string(chunk_index_size(count) + 1) + " bytes, not " +
           size_text + " for " + count_text + " chunks"},
      {"wrong magic", [](auto& b) { b[0] = std::byte{'X'}; }, "not a chunk index: wrong magic"},
      {"later format",
       [](auto& b) {
         put_u32(b, 8, 2);
         reseal(b);
       },
       "chunk index format 2 is not supported"},
      {"unknown flags",
       [](auto& b) {
         put_u32(b, 12, 4);
         reseal(b);
       },
       "chunk index has unknown flags 4"},
      {"flipped entry byte", [&](auto& b) { b[first_entry + 5] ^= std::byte{1}; },
       "chunk index is damaged: its checksum does not match"},
      {"wrong trailer", [](auto& b) { b.back() ^= std::byte{0x80}; },
       "chunk index is damaged: its checksum does not match"},
      {"huge count",
       [](auto& b) {
         // The error names the claimed count against the blob size rather than a length mismatch,
         // so the count is judged before the index length.
         put_u32(b, 68, 0xFFFFFFFF);
         reseal(b);
       },
       "chunk index claims 4294967295 chunks for 200000 bytes"},
      {"count above the cap for a huge blob",
       [](auto& b) {
         put_u64(b, 16, 1ULL << 40);
         // At the header's minimum of 1024, a 2^40-byte blob would allow 2^30 chunks, yet
         // k_max_chunk_count + 1, that is 16777217, is refused. The cap therefore holds whatever
         // the size.
         put_u32(b, 68, k_max_chunk_count + 1);
         reseal(b);
       },
       "chunk index claims 16777217 chunks for 1099511627776 bytes"},
      {"count larger than the entries",
       [&](auto& b) {
         // One chunk more than the entries present makes the expected length one entry longer than
         // the file.
         put_u32(b, 68, static_cast<std::uint32_t>(count + 1));
         reseal(b);
       },
       "chunk index is " + size_text + " bytes, not " +
           std::to_string(chunk_index_size(count + 1)) + " for " + std::to_string(count + 1) +
           " chunks"},
      {"average not a power of two",
       [](auto& b) {
         // This case and the next three each break one size rule: the average must be a power of
         // two, the minimum must not exceed the average, the maximum must be at most 16 MiB, and
         // the minimum must be above zero.
         put_u32(b, 60, 5000);
         reseal(b);
       },
       "chunk index has unusable parameters: chunk sizes out of range: minimum 1024, average "
       "5000, maximum 16384"},
      {"minimum above the average",
       [](auto& b) {
         put_u32(b, 56, 8192);
         reseal(b);
       },
       "chunk index has unusable parameters: chunk sizes out of range: minimum 8192, average "
       "4096, maximum 16384"},
      {"maximum beyond 16 MiB",
       [](auto& b) {
         put_u32(b, 64, 32U * 1024 * 1024);
         reseal(b);
       },
       "chunk index has unusable parameters: chunk sizes out of range: minimum 1024, average "
       "4096, maximum 33554432"},
      {"minimum of zero",
       [](auto& b) {
         put_u32(b, 56, 0);
         reseal(b);
       },
       "chunk index has unusable parameters: chunk sizes out of range: minimum 0, average "
       "4096, maximum 16384"},
      {"another blob's size",
       [](auto& b) {
         put_u64(b, 16, 200'001);
         reseal(b);
       },
       "chunk index is for another blob: describes a blob of 200001 bytes, not 200000"},
      {"another blob's digest",
       [](auto& b) {
         // The digest is stored as bytes, so 0xFF in its first byte reads back as ff in the hex.
         b[24] = std::byte{0xFF};
         reseal(b);
       },
       "chunk index is for another blob: describes blob "
       "ff112233445566778899aabbccddeeff00112233445566778899aabbccddeeff, not " +
           std::string(k_blob_sha256)},
      {"zero length",
       [&](auto& b) {
         put_u32(b, first_entry, 0);
         reseal(b);
       },
       "chunk index has bad chunks: chunk 0 is 0 bytes long, outside 1024 to 16384"},
      {"length beyond the maximum",
       [&](auto& b) {
         put_u32(b, first_entry, 16385);
         reseal(b);
       },
       "chunk index has bad chunks: chunk 0 is 16385 bytes long, outside 1024 to 16384"},
      {"short chunk before the last",
       [&](auto& b) {
         // Every entry but the last must lie between the minimum and the maximum, so 1023 fails
         // only because chunk 0 is not last.
         put_u32(b, first_entry, 1023);
         reseal(b);
       },
       "chunk index has bad chunks: chunk 0 is 1023 bytes long, outside 1024 to 16384"},
      {"lengths past the blob",
       [&](auto& b) {
         put_u32(b, first_entry + (count - 1) * k_index_entry_size, 16384);
         reseal(b);
       },
       "chunk index has bad chunks: chunks reach past the blob's 200000 bytes"},
      {"lengths short of the blob",
       [&](auto& b) {
         // With the last entry set to 1, the chunks cover 200000 minus the real last length plus
         // 1.
         put_u32(b, first_entry + (count - 1) * k_index_entry_size, 1);
         reseal(b);
       },
       "chunk index has bad chunks: chunks cover " +
           std::to_string(200'000 - index.chunks.back().length + 1) +
           " of the blob's 200000 bytes"},
  };
  for (const Case& c : cases) {
    // Each case damages a fresh copy of the same written index.
    auto bytes = bytes_of(index);
    c.damage(bytes);
    const auto read = read_chunk_index(bytes, identity_of(index));
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(joined_chain(read.error()), c.error) << c.name;
  }
}

TEST(ChunkIndex, ReaderHoldsTheIndexToTheManifestEntry) {
  const ChunkIndex index = sample_index();
  const auto bytes = bytes_of(index);
  const std::string other(64, 'a');
  // A correct, well-sealed index is still refused when the caller expects another digest or
  // another size.
  const auto wrong_digest = read_chunk_index(bytes, {.sha256 = other, .size = index.blob_size});
  ASSERT_FALSE(wrong_digest);
  EXPECT_EQ(joined_chain(wrong_digest.error()), "chunk index is for another blob: describes blob " +
                                                    index.blob_sha256 + ", not " + other);
  const auto wrong_size =
      read_chunk_index(bytes, {.sha256 = index.blob_sha256, .size = index.blob_size - 1});
  ASSERT_FALSE(wrong_size);
  EXPECT_EQ(joined_chain(wrong_size.error()),
            "chunk index is for another blob: describes a blob of 200000 bytes, not 199999");
}

} // namespace
} // namespace ombrel::delta
