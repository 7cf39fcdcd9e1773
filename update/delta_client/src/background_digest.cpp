/*
 * Computes SHA-256 on a worker thread fed through four 256 KiB buffers. The caller takes a free
 * buffer with next_buffer, fills it and queues it with submit. The worker hashes the queued
 * buffers in order and puts each back on the free list.
 */
#include "background_digest.hpp"

namespace ombrel::delta_client {
namespace {

constexpr std::size_t k_buffer_count = 4;
constexpr std::size_t k_buffer_size = 256 * 1024;

} // namespace

BackgroundDigest::BackgroundDigest() {
  for (std::size_t i = 0; i < k_buffer_count; ++i) {
    m_buffers.push_back(std::make_unique_for_overwrite<std::byte[]>(k_buffer_size));
    m_free.push_back(i);
  }
  m_thread = std::thread([this] { hash_until_done(); });
}

BackgroundDigest::~BackgroundDigest() {
  {
    const std::lock_guard lock(m_mutex);
    m_done = true;
  }
  m_changed.notify_all();
  m_thread.join();
}

std::span<std::byte> BackgroundDigest::next_buffer() {
  std::unique_lock lock(m_mutex);
  m_changed.wait(lock, [this] { return !m_free.empty(); });
  m_current = m_free.front();
  m_free.pop_front();
  return {m_buffers[m_current].get(), k_buffer_size};
}

void BackgroundDigest::submit(std::size_t count) {
  {
    const std::lock_guard lock(m_mutex);
    m_filled.push_back({m_current, count});
  }
  m_changed.notify_all();
}

std::string BackgroundDigest::finish() {
  std::unique_lock lock(m_mutex);
  // Waiting for all buffers to be free, and not just for an empty queue, also covers a buffer the
  // worker has popped but not yet hashed.
  m_changed.wait(lock, [this] { return m_filled.empty() && m_free.size() == k_buffer_count; });
  return Sha256::hex(m_hash.finish());
}

void BackgroundDigest::hash_until_done() {
  std::unique_lock lock(m_mutex);
  for (;;) {
    m_changed.wait(lock, [this] { return m_done || !m_filled.empty(); });
    // m_done ends the thread only once the queue is drained.
    if (m_filled.empty()) {
      return;
    }
    const Filled filled = m_filled.front();
    m_filled.pop_front();
    lock.unlock();
    m_hash.update(std::span(m_buffers[filled.buffer].get(), filled.count));
    lock.lock();
    m_free.push_back(filled.buffer);
    m_changed.notify_all();
  }
}

} // namespace ombrel::delta_client
