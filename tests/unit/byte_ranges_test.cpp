#include <ombrel/http/byte_ranges.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace ombrel::http {
namespace {

std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

// The resource as the pieces placed it, '.' where no piece went.
struct Received {
  std::string image = std::string(20, '.');
};

// Feeds `body` in pieces of `piece` bytes, so lines and parts straddle feeds.
Status read_all(ByteRangesReader& reader, std::string_view body, std::size_t piece,
                Received& received) {
  for (std::size_t at = 0; at < body.size(); at += piece) {
    OMBREL_TRY(reader.feed(bytes_of(body.substr(at, piece)),
                           [&](const ByteRangesReader::Piece& got) -> Status {
                             const std::string_view data(
                                 reinterpret_cast<const char*>(got.bytes.data()), got.bytes.size());
                             received.image.replace(got.offset, data.size(), data);
                             return {};
                           }));
  }
  return reader.finish();
}

const std::vector<ByteRange> k_asked{{0, 4}, {10, 3}};

std::string part(std::string_view range, std::string_view data) {
  return "--XYZ\r\nContent-Type: application/octet-stream\r\nContent-Range: " + std::string(range) +
         "\r\n\r\n" + std::string(data) + "\r\n";
}

TEST(ByteRanges, ReadsEveryPartInPiecesOfAnySize) {
  const std::string body =
      "\r\n" + part("bytes 0-3/20", "abcd") + part("bytes 10-12/20", "klm") + "--XYZ--\r\n";
  for (std::size_t piece = 1; piece <= body.size(); ++piece) {
    ByteRangesReader reader("XYZ", k_asked, 20);
    Received received;
    ASSERT_TRUE(read_all(reader, body, piece, received)) << piece;
    EXPECT_EQ(received.image, "abcd......klm.......") << piece;
  }
}

TEST(ByteRanges, RefusesHostileAnswers) {
  struct Case {
    std::string_view name;
    std::string body;
    std::string_view error;
  };
  const std::string long_header(9000, 'x');
  const Case cases[] = {
      {"a part for bytes not asked for",
       part("bytes 1-4/20", "bcde") + part("bytes 10-12/20", "klm") + "--XYZ--\r\n",
       "a part holds bytes 1+4 where bytes 0+4 of 20 were asked for"},
      {"parts out of order",
       part("bytes 10-12/20", "klm") + part("bytes 0-3/20", "abcd") + "--XYZ--\r\n",
       "a part holds bytes 10+3 where bytes 0+4 of 20 were asked for"},
      {"another total size",
       part("bytes 0-3/21", "abcd") + part("bytes 10-12/21", "klm") + "--XYZ--\r\n",
       "a part holds bytes 0+4 of 21 where bytes 0+4 of 20 were asked for"},
      {"an unknown total size",
       part("bytes 0-3/*", "abcd") + part("bytes 10-12/*", "klm") + "--XYZ--\r\n",
       "a part holds bytes 0+4 of an unknown total where bytes 0+4 of 20 were asked for"},
      {"a part without Content-Range",
       "--XYZ\r\nContent-Type: x\r\n\r\nabcd\r\n" + part("bytes 10-12/20", "klm"),
       "a part has no Content-Range"},
      {"two Content-Range headers",
       "--XYZ\r\nContent-Range: bytes 0-3/20\r\nContent-Range: bytes 0-3/20\r\n\r\n",
       "a part has two Content-Range headers"},
      {"an unreadable Content-Range", part("bytes 3-0/20", "abcd"),
       "a part's Content-Range cannot be read: bytes 3-0/20"},
      {"a range past the end", part("bytes 0-3/3", "abcd"),
       "a part's Content-Range cannot be read: bytes 0-3/3"},
      {"a header line without end", "--XYZ\r\nContent-Type: " + long_header,
       "a part's header lines are longer than 8192 bytes"},
      {"a header line without a colon", "--XYZ\r\nnonsense\r\n",
       "a part has a header line without a colon"},
      {"more data than the range holds",
       part("bytes 0-3/20", "abcdEXTRA") + part("bytes 10-12/20", "klm") + "--XYZ--\r\n",
       "the answer has no boundary where a part ends"},
      {"more parts than asked",
       part("bytes 0-3/20", "abcd") + part("bytes 10-12/20", "klm") + part("bytes 0-3/20", "abcd"),
       "the answer has more parts than the 2 ranges asked for"},
      {"closed early", part("bytes 0-3/20", "abcd") + "--XYZ--\r\n",
       "the answer ended after 1 of 2 ranges"},
      {"cut in a part", part("bytes 0-3/20", "ab"),
       "the answer ended before its closing boundary, after 1 of 2 ranges"},
      {"no closing boundary", part("bytes 0-3/20", "abcd") + part("bytes 10-12/20", "klm"),
       "the answer ended before its closing boundary, after 2 of 2 ranges"},
      {"another boundary", "--ABC\r\nContent-Range: bytes 0-3/20\r\n\r\nabcd\r\n--ABC--\r\n",
       "the answer ended before its closing boundary, after 0 of 2 ranges"},
      {"an endless epilogue",
       part("bytes 0-3/20", "abcd") + part("bytes 10-12/20", "klm") + "--XYZ--\r\n" + long_header,
       "a part's header lines are longer than 8192 bytes"},
  };
  for (const Case& c : cases) {
    ByteRangesReader reader("XYZ", k_asked, 20);
    Received received;
    const Status status = read_all(reader, c.body, 7, received);
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error().message(), c.error) << c.name;
  }
}

TEST(ByteRanges, ASinkFailureStopsTheRead) {
  ByteRangesReader reader("XYZ", k_asked, 20);
  const Status status = reader.feed(
      bytes_of(part("bytes 0-3/20", "abcd")),
      [](const ByteRangesReader::Piece&) -> Status { return fail("chunk hash mismatch"); });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "chunk hash mismatch");
}

TEST(ByteRanges, ReadsContentRangeStrictly) {
  struct Case {
    std::string_view value;
    std::optional<std::uint64_t> first;
    std::optional<std::uint64_t> length;
    std::optional<std::uint64_t> total;
  };
  const Case cases[] = {
      {"bytes 0-9/100", 0, 10, 100},
      {" bytes 5-5/*", 5, 1, std::nullopt},
      {"bytes 0-99/100", 0, 100, 100},
      {"bytes 0-100/100", std::nullopt, std::nullopt, std::nullopt},
      {"bytes 9-0/100", std::nullopt, std::nullopt, std::nullopt},
      {"bytes -1-9/100", std::nullopt, std::nullopt, std::nullopt},
      {"bytes +1-9/100", std::nullopt, std::nullopt, std::nullopt},
      {"items 0-9/100", std::nullopt, std::nullopt, std::nullopt},
      {"bytes */100", std::nullopt, std::nullopt, std::nullopt},
      {"bytes 0-18446744073709551615/*", std::nullopt, std::nullopt, std::nullopt},
      {"bytes 0-99999999999999999999/100", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_content_range(c.value);
    ASSERT_EQ(parsed.has_value(), c.first.has_value()) << c.value;
    if (parsed) {
      EXPECT_EQ(parsed->range, (ByteRange{*c.first, *c.length})) << c.value;
      EXPECT_EQ(parsed->total, c.total) << c.value;
    }
  }
}

TEST(ByteRanges, FindsTheBoundary) {
  struct Case {
    std::string content_type;
    std::optional<std::string> boundary;
  };
  const Case cases[] = {
      {"multipart/byteranges; boundary=00000000000000000002", "00000000000000000002"},
      {"Multipart/ByteRanges;charset=x; BOUNDARY=\"a b\"", "a b"},
      {"multipart/byteranges", std::nullopt},
      {"multipart/mixed; boundary=x", std::nullopt},
      {"multipart/byteranges; boundary=", std::nullopt},
      {"multipart/byteranges; boundary=" + std::string(71, 'a'), std::nullopt},
      {"multipart/byteranges; boundary=a\x01z", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(byteranges_boundary(c.content_type), c.boundary) << c.content_type;
  }
}

TEST(ByteRanges, RangeHeaderNamesLastBytesInclusively) {
  EXPECT_EQ(range_header_value(k_asked), "bytes=0-3,10-12");
}

} // namespace
} // namespace ombrel::http
