#pragma once

#include <ombrel/core/error.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::http {

// Bytes [first, first + length) of a resource.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t length = 0;

  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The value of a Range header asking for `ranges` in order: "bytes=0-9,20-29".
[[nodiscard]] std::string range_header_value(std::span<const ByteRange> ranges);

// A Content-Range value "bytes {first}-{last}/{total}" read strictly; the
// total may be "*". Nothing for anything else, an empty range included.
struct ContentRange {
  ByteRange range;
  std::optional<std::uint64_t> total;
};
[[nodiscard]] std::optional<ContentRange> parse_content_range(std::string_view value);

// The boundary of a "multipart/byteranges; boundary=..." Content-Type (quoted
// or not, 1 to 70 characters); nothing for another type or a bad boundary.
[[nodiscard]] std::optional<std::string> byteranges_boundary(std::string_view content_type);

// Reads a multipart/byteranges body as it streams in, checking each part
// against the ranges asked for, in their order: a part's Content-Range must
// name exactly the next range asked for and the resource's known size. The
// body's bytes are handed out as they arrive, never held whole; part headers
// are bounded. Whatever breaks these rules fails the reader for good.
class ByteRangesReader {
public:
  ByteRangesReader(std::string boundary, std::vector<ByteRange> asked, std::uint64_t total);

  // Bytes of one range as they arrived: `offset` is their place in the
  // resource.
  struct Piece {
    std::uint64_t offset = 0;
    std::span<const std::byte> bytes;
  };

  // Feeds the next bytes of the body; every piece of range data they hold
  // goes to `sink` (in order), which may fail the read with its own error.
  template <class Sink>
  [[nodiscard]] Status feed(std::span<const std::byte> input, Sink&& sink) {
    while (!input.empty()) {
      std::optional<Piece> piece = OMBREL_TRY(step(input));
      if (piece && !piece->bytes.empty()) {
        OMBREL_TRY(sink(*piece));
      }
    }
    return {};
  }

  // The body ended: fails unless every range came whole and the closing
  // boundary was read.
  [[nodiscard]] Status finish() const;

private:
  enum class State { preamble, part_headers, part_body, after_part, epilogue };

  // Consumes a prefix of `input`; a piece of range data when it held one.
  [[nodiscard]] Result<std::optional<Piece>> step(std::span<const std::byte>& input);
  [[nodiscard]] Status take_line(std::string_view line);
  [[nodiscard]] Status take_header(std::string_view line);
  [[nodiscard]] Status begin_part();

  std::string m_delimiter;
  std::vector<ByteRange> m_asked;
  std::uint64_t m_total;
  std::size_t m_next_range = 0;
  State m_state = State::preamble;
  std::string m_line;
  std::size_t m_header_bytes = 0;
  std::optional<ContentRange> m_part_range;
  std::uint64_t m_part_left = 0;
  std::uint64_t m_part_offset = 0;
  std::optional<Error> m_failure;
};

} // namespace ombrel::http
