#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/delta/chunker.hpp>

#include <cstdint>
#include <memory>
#include <span>

namespace ombrel::delta_client {

// Checks fetched bytes against the chunks an index lists, as they arrive and
// without holding them: each run of bytes must start where a chunk starts or
// continue the chunk in progress, and each chunk, once complete, must have
// its listed hash. The mismatch after `tolerated_mismatches` of them fails,
// so the caller can stop the transfer there: a few chunks that miss their
// hash may be the index's lie rather than the server's, and the bytes are
// kept for the whole file's digest to judge.
class ChunkVerifier {
public:
  // `chunks` in blob order, outliving the verifier.
  explicit ChunkVerifier(std::span<const delta::Chunk> chunks,
                         std::size_t tolerated_mismatches = 0);
  ChunkVerifier(const ChunkVerifier&) = delete;
  ChunkVerifier& operator=(const ChunkVerifier&) = delete;
  ~ChunkVerifier();

  // The blob's bytes at `offset`.
  [[nodiscard]] Status take(std::uint64_t offset, std::span<const std::byte> bytes);
  // Fails when a chunk was begun and not completed.
  [[nodiscard]] Status finish() const;

private:
  struct Hasher;

  [[nodiscard]] Status begin_chunk_at(std::uint64_t offset);

  std::span<const delta::Chunk> m_chunks;
  std::size_t m_mismatches_left;
  std::unique_ptr<Hasher> m_hasher;
  // The chunk in progress and how many of its bytes were hashed.
  std::size_t m_current = 0;
  std::uint64_t m_hashed = 0;
  bool m_in_chunk = false;
};

} // namespace ombrel::delta_client
