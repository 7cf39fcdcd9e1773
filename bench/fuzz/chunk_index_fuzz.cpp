// Coverage-guided fuzz target: any byte sequence must come back as a chunk
// index or an error, never as a crash, a hang or a read outside the input.
// A hostile server can make the trailer right, so each input is also read
// with its trailer recomputed and held to the blob its own header names:
// otherwise the fuzzer would rarely get past the checksum.
#include <ombrel/delta/chunk_index.hpp>

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

namespace {

using ombrel::delta::BlobIdentity;
using ombrel::delta::ChunkIndex;

constexpr std::size_t k_size_at = 16;
constexpr std::size_t k_digest_at = 24;

// The blob the header names, or an arbitrary one when the input is too short.
struct NamedBlob {
  std::string sha256 = std::string(64, '0');
  std::uint64_t size = 0;
};

NamedBlob named_blob(std::span<const std::byte> bytes) {
  NamedBlob blob;
  if (bytes.size() < ombrel::delta::k_index_header_size) {
    return blob;
  }
  for (std::size_t i = 0; i < 8; ++i) {
    blob.size |= std::to_integer<std::uint64_t>(bytes[k_size_at + i]) << (8 * i);
  }
  static constexpr char k_digits[] = "0123456789abcdef";
  blob.sha256.clear();
  for (std::size_t i = 0; i < 32; ++i) {
    const auto byte = std::to_integer<unsigned>(bytes[k_digest_at + i]);
    blob.sha256 += k_digits[byte >> 4];
    blob.sha256 += k_digits[byte & 0xF];
  }
  return blob;
}

// Whatever the reader accepts must be an index the writer would write.
void check_accepted(std::span<const std::byte> bytes, const ChunkIndex& index) {
  std::uint64_t covered = 0;
  for (const auto& chunk : index.chunks) {
    if (chunk.offset != covered || chunk.length == 0 || chunk.length > index.params.max_size) {
      std::abort();
    }
    covered += chunk.length;
  }
  const auto written = ombrel::delta::write_chunk_index(index);
  if (covered != index.blob_size || !written ||
      !std::equal(written->begin(), written->end(), bytes.begin(), bytes.end())) {
    std::abort();
  }
}

void read_as(std::span<const std::byte> bytes) {
  const NamedBlob blob = named_blob(bytes);
  if (const auto index =
          ombrel::delta::read_chunk_index(bytes, BlobIdentity{blob.sha256, blob.size})) {
    check_accepted(bytes, *index);
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = std::as_bytes(std::span(data, size));
  read_as(bytes);
  if (size >= ombrel::delta::k_index_trailer_size) {
    std::vector<std::byte> resealed(bytes.begin(), bytes.end());
    const std::size_t body = size - ombrel::delta::k_index_trailer_size;
    if (EVP_Digest(resealed.data(), body, reinterpret_cast<unsigned char*>(resealed.data() + body),
                   nullptr, EVP_sha256(), nullptr) != 1) {
      std::abort();
    }
    read_as(resealed);
  }
  return 0;
}
