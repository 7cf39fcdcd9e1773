#pragma once

#include <ombrel/core/sha256.hpp>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace ombrel::delta_client {

// The SHA-256 of bytes handed over in order, computed on a thread of its own
// so that hashing a large file overlaps the reads and writes that make it
// instead of taking a pass of its own. Memory: a few fixed buffers.
class BackgroundDigest {
public:
  BackgroundDigest();
  BackgroundDigest(const BackgroundDigest&) = delete;
  BackgroundDigest& operator=(const BackgroundDigest&) = delete;
  ~BackgroundDigest();

  // A buffer to fill, waiting while every buffer is still being hashed.
  [[nodiscard]] std::span<std::byte> next_buffer();
  // Hashes the first `count` bytes of the buffer next_buffer() gave last.
  void submit(std::size_t count);
  // Waits for every byte submitted; the digest as 64 hex digits.
  [[nodiscard]] std::string finish();

private:
  struct Filled {
    std::size_t buffer;
    std::size_t count;
  };

  void hash_until_done();

  std::vector<std::unique_ptr<std::byte[]>> m_buffers;
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::deque<std::size_t> m_free;
  std::deque<Filled> m_filled;
  std::size_t m_current = 0;
  bool m_done = false;
  Sha256 m_hash;
  std::thread m_thread;
};

} // namespace ombrel::delta_client
