/*
 * Fetches byte ranges of one blob and hands each piece to a sink with its blob offset. Ranges go
 * in batches of up to 64. A batch of several is first asked for in one multipart request. The
 * MultiRange the caller owns and shares between fetchers records whether a server answered such a
 * request or refused it; after a refusal, every later batch goes one range per request. Bytes are
 * counted in m_received as they arrive, and a failure that did not come from the sink marks the
 * server as failed.
 */
#include <ombrel/delta_client/range_fetcher.hpp>

#include <algorithm>
#include <memory>

namespace ombrel::delta_client {
namespace {

// Ranges asked for in one request: a Range header of a couple of kilobytes,
// well within what servers take in one header line.
constexpr std::size_t k_ranges_per_request = 64;
constexpr std::size_t k_read_size = 128 * 1024;

std::string describe(const http::ByteRange& range) {
  // The end is inclusive, as in a Range header: first 100 and length 50 give "bytes 100-149".
  return "bytes " + std::to_string(range.first) + "-" +
         std::to_string(range.first + range.length - 1);
}

} // namespace

RangeFetcher::RangeFetcher(http::Client& client, std::string blob_address, std::uint64_t blob_size,
                           MultiRange& multi_range, http::GetOptions patience)
    : m_client(client), m_address(std::move(blob_address)), m_blob_size(blob_size),
      m_multi_range(multi_range), m_patience(std::move(patience)) {}

http::GetOptions RangeFetcher::options_for(std::span<const http::ByteRange> ranges) const {
  http::GetOptions options = m_patience;
  // Each request keeps the stall timeout and the other patience settings; only the Range header
  // differs.
  options.range = http::range_header_value(ranges);
  return options;
}

Status RangeFetcher::fetch(std::span<const http::ByteRange> ranges, const Sink& sink) {
  bool sink_failed = false;
  // Records whether the latest sink call failed, so fetch can tell a failure writing the bytes
  // from one on the server's side.
  const Sink watched = [&](std::uint64_t offset, std::span<const std::byte> bytes) -> Status {
    Status taken = sink(offset, bytes);
    sink_failed = !taken;
    return taken;
  };
  Status fetched = fetch_batches(ranges, watched);
  // A sink failure leaves m_server_failed false. The delta step ends on m_server_failed, so the
  // other files can still be tried.
  if (!fetched && !sink_failed) {
    m_server_failed = true;
  }
  return fetched;
}

Status RangeFetcher::fetch_batches(std::span<const http::ByteRange> ranges, const Sink& sink) {
  while (!ranges.empty()) {
    // For 150 ranges this gives batches of 64, 64 and 22.
    const std::size_t count = std::min(ranges.size(), k_ranges_per_request);
    const auto batch = ranges.first(count);
    ranges = ranges.subspan(count);
    // A lone range goes straight to fetch_one. An untried or answered server is asked for the
    // batch at once.
    if (batch.size() > 1 && m_multi_range != MultiRange::refused) {
      // Transport errors, a malformed multipart body or a sink failure end the fetch. Only
      // not_multipart falls back.
      const Outcome outcome = OMBREL_TRY(fetch_several(batch, sink));
      if (outcome == Outcome::done) {
        m_multi_range = MultiRange::answered;
        continue;
      }
      // The fallback repeats the whole batch one range at a time. No byte of it has reached the
      // sink, since not_multipart returns before reading the body.
      m_multi_range = MultiRange::refused;
    }
    for (const http::ByteRange& range : batch) {
      OMBREL_TRY(fetch_one(range, sink));
    }
  }
  return {};
}

// An answer with a content coding holds other bytes than the blob's, and a
// range of it is no range of the blob.
Status RangeFetcher::refuse_encoded(const http::Response& response) const {
  const auto coding = response.header("content-encoding");
  if (coding && !coding->empty() && *coding != "identity") {
    return fail(response.address() + ": the range answer is encoded (" + *coding + ")");
  }
  return {};
}

Result<RangeFetcher::Outcome> RangeFetcher::fetch_several(std::span<const http::ByteRange> ranges,
                                                          const Sink& sink) {
  http::Response response = OMBREL_TRY(m_client.get(m_address, options_for(ranges)));
  // Object stores answer with the whole object, and some servers with one
  // range covering all: both are dropped here, before their body, and the
  // ranges asked for one at a time.
  const auto boundary = http::byteranges_boundary(response.header("content-type").value_or(""));
  // Rejected here: a 200 with the whole object, or a 206 whose content type gives no byteranges
  // boundary.
  if (response.status() != 206 || !boundary) {
    return Outcome::not_multipart;
  }
  OMBREL_TRY(refuse_encoded(response));
  http::ByteRangesReader reader(*boundary, {ranges.begin(), ranges.end()}, m_blob_size);
  const auto buffer = std::make_unique_for_overwrite<std::byte[]>(k_read_size);
  for (;;) {
    const std::size_t count = OMBREL_TRY(response.read(std::span(buffer.get(), k_read_size)));
    if (count == 0) {
      break;
    }
    const auto to_sink = [&](const http::ByteRangesReader::Piece& piece) -> Status {
      // Bytes are counted before the sink sees them, so they count even when the sink fails.
      m_received += piece.bytes.size();
      return sink(piece.offset, piece.bytes);
    };
    OMBREL_TRY_CONTEXT(reader.feed(std::span(buffer.get(), count), to_sink), response.address());
  }
  OMBREL_TRY_CONTEXT(reader.finish(), response.address());
  return Outcome::done;
}

Status RangeFetcher::fetch_one(const http::ByteRange& range, const Sink& sink) {
  http::Response response = OMBREL_TRY(m_client.get(m_address, options_for(std::span(&range, 1))));
  // A 200 carrying the whole blob fails here: below a single range there is nothing to fall back
  // to.
  if (response.status() != 206) {
    return fail(response.address() + ": the server answered a range request with status " +
                std::to_string(response.status()));
  }
  OMBREL_TRY(refuse_encoded(response));
  const auto answered = http::parse_content_range(response.header("content-range").value_or(""));
  // The answer must cover exactly the range asked for, and its total must equal the manifest's
  // size. A different total means the server holds other bytes under that address.
  if (!answered || answered->range != range || answered->total != m_blob_size) {
    return fail(response.address() + ": the server answered " + describe(range) + " of " +
                std::to_string(m_blob_size) + " with Content-Range '" +
                response.header("content-range").value_or("") + "'");
  }
  const auto buffer = std::make_unique_for_overwrite<std::byte[]>(k_read_size);
  std::uint64_t left = range.length;
  for (;;) {
    // One byte more than the range holds tells a longer body from an exact one.
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(left + 1, k_read_size));
    const std::size_t count = OMBREL_TRY(response.read(std::span(buffer.get(), wanted)));
    if (count == 0) {
      break;
    }
    if (count > left) {
      return fail(response.address() + ": the answer to " + describe(range) +
                  " holds more bytes than the range");
    }
    m_received += count;
    // The offset is the start plus the bytes already delivered: first 1000, length 300, with 100
    // left, gives 1200.
    OMBREL_TRY(sink(range.first + range.length - left, std::span(buffer.get(), count)));
    left -= count;
  }
  // A body that ends early fails with the shortfall.
  if (left > 0) {
    return fail(response.address() + ": the answer to " + describe(range) + " ended " +
                std::to_string(left) + " bytes short");
  }
  return {};
}

} // namespace ombrel::delta_client
