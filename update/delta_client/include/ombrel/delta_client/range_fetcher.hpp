#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/http/byte_ranges.hpp>
#include <ombrel/http/client.hpp>

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace ombrel::delta_client {

// Whether a server has shown it answers several ranges in one request. Kept
// for the whole delta step, so one refusal is learnt once.
enum class MultiRange { untried, answered, refused };

// Fetches byte ranges of one blob, several per request over the client's
// kept-alive connection while the server answers them so, one per request
// once it has answered a request for several with anything but a
// multipart/byteranges answer. Everything else that is not the exact bytes
// asked for fails: a server that answers a single range with the whole blob
// has no range support, and one whose Content-Range names other bytes or
// another size is lying; either way, the caller gives up on the server. An
// answer is judged by its headers before its body is read, and dropped
// unread when they are wrong.
class RangeFetcher {
public:
  // Bytes of the blob at `offset`, as they arrive; may fail the fetch.
  using Sink = std::function<Status(std::uint64_t offset, std::span<const std::byte> bytes)>;

  // Every request is made with `patience` (its bound on a slow server and
  // its way to be stopped) and the ranges it asks for.
  RangeFetcher(http::Client& client, std::string blob_address, std::uint64_t blob_size,
               MultiRange& multi_range, http::GetOptions patience);

  // Fetches `ranges` (ascending, disjoint, each within the blob), handing
  // every byte to `sink` exactly once.
  [[nodiscard]] Status fetch(std::span<const http::ByteRange> ranges, const Sink& sink);

  // Body bytes received so far.
  [[nodiscard]] std::uint64_t received() const noexcept { return m_received; }
  // Whether a fetch failed through the server (an answer that was not the
  // bytes asked for, or none) rather than through the sink: such a server
  // fails every blob's ranges alike.
  [[nodiscard]] bool server_failed() const noexcept { return m_server_failed; }
  // For a caller whose sink found the bytes themselves wrong.
  void distrust_server() noexcept { m_server_failed = true; }

private:
  enum class Outcome { done, not_multipart };

  [[nodiscard]] Status fetch_batches(std::span<const http::ByteRange> ranges, const Sink& sink);

  [[nodiscard]] Result<Outcome> fetch_several(std::span<const http::ByteRange> ranges,
                                              const Sink& sink);
  [[nodiscard]] Status fetch_one(const http::ByteRange& range, const Sink& sink);
  [[nodiscard]] Status refuse_encoded(const http::Response& response) const;
  [[nodiscard]] http::GetOptions options_for(std::span<const http::ByteRange> ranges) const;

  http::Client& m_client;
  std::string m_address;
  std::uint64_t m_blob_size;
  MultiRange& m_multi_range;
  http::GetOptions m_patience;
  std::uint64_t m_received = 0;
  bool m_server_failed = false;
};

} // namespace ombrel::delta_client
