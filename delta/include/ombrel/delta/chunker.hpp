#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/core/unique_fd.hpp>
#include <ombrel/delta/chunk_params.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

namespace ombrel::delta {

// A chunk's identity: XXH3-128 of its bytes, in xxHash's canonical
// (big-endian) byte order. Fast, not a defence against a forger; a file built
// from chunks is trusted only once its whole SHA-256 matches.
using ChunkHash = std::array<std::uint8_t, 16>;

struct Chunk {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  ChunkHash hash{};

  friend bool operator==(const Chunk&, const Chunk&) = default;
};

// Cuts a stream of bytes into content-defined chunks: a gear rolling hash
// that starts afresh min_size bytes into each chunk (the bytes before are
// never looked at), a harder mask before avg_size and an easier one after it,
// so inserted or removed bytes move only the cuts next to them. Memory stays
// the same whatever the stream's length.
class Chunker {
public:
  // `params` must be usable().
  explicit Chunker(const ChunkParams& params);
  Chunker(Chunker&&) noexcept;
  Chunker& operator=(Chunker&&) noexcept;
  ~Chunker();

  // Takes the stream's next bytes, appending every chunk they complete.
  void update(std::span<const std::byte> bytes, std::vector<Chunk>& chunks);
  // Ends the stream, appending the last, possibly short, chunk if any bytes
  // remain. The chunker is ready for a new stream afterwards.
  void finish(std::vector<Chunk>& chunks);

private:
  struct HashState;

  std::size_t scan(const std::uint8_t* bytes, std::size_t count, bool& cut);
  void end_chunk(std::vector<Chunk>& chunks);

  ChunkParams m_params;
  std::uint64_t m_hard_mask = 0;
  std::uint64_t m_easy_mask = 0;
  std::uint64_t m_gear = 0;
  std::uint64_t m_chunk_offset = 0;
  std::uint32_t m_chunk_length = 0;
  std::unique_ptr<HashState> m_hash;
};

// Every chunk of `bytes` held in memory.
[[nodiscard]] std::vector<Chunk> chunk_bytes(std::span<const std::byte> bytes,
                                             const ChunkParams& params);

// Every chunk of the file `fd` holds open, read from its position to the end
// through one fixed buffer; read errors name `path`.
[[nodiscard]] Result<std::vector<Chunk>> chunk_file(const UniqueFd& fd, const ChunkParams& params,
                                                    const std::filesystem::path& path);

} // namespace ombrel::delta
