// Coverage-guided fuzz target: any answer body, fed in pieces of any size,
// must end in an error or in exactly the bytes asked for, never in a crash,
// a hang, a read outside the input or a byte placed outside its range.
#include <ombrel/http/byte_ranges.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) {
    return 0;
  }
  const std::size_t piece = std::size_t{data[0]} + 1;
  const auto body = std::as_bytes(std::span(data + 1, size - 1));
  const std::vector<ombrel::http::ByteRange> asked{{0, 4}, {10, 3}, {100, 1}};
  ombrel::http::ByteRangesReader reader("B", asked, 1000);
  std::vector<std::uint64_t> received(asked.size(), 0);
  const auto sink = [&](const ombrel::http::ByteRangesReader::Piece& got) -> ombrel::Status {
    for (std::size_t i = 0; i < asked.size(); ++i) {
      if (got.offset >= asked[i].first && got.offset - asked[i].first < asked[i].length) {
        if (got.offset + got.bytes.size() > asked[i].first + asked[i].length) {
          std::abort();
        }
        received[i] += got.bytes.size();
        return {};
      }
    }
    std::abort();
  };
  for (std::size_t at = 0; at < body.size(); at += piece) {
    if (!reader.feed(body.subspan(at, std::min(piece, body.size() - at)), sink)) {
      return 0;
    }
  }
  if (reader.finish()) {
    for (std::size_t i = 0; i < asked.size(); ++i) {
      if (received[i] != asked[i].length) {
        std::abort();
      }
    }
  }
  return 0;
}
