#pragma once

#include <ombrel/core/error.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The store's XML answers, read with expat: a ListObjectsV2 page and an
// error body. Documents with a DOCTYPE or entity declarations are refused,
// as are documents of another shape.
namespace ombrel::objstore {

struct ListedObject {
  std::string key;
  std::uint64_t size = 0;
  // Quotes removed: "9e107d9d372bb6826bd81d3542a419d6".
  std::string etag;
  // Seconds since the epoch, UTC.
  std::int64_t last_modified_unix = 0;
};

struct ListingPage {
  std::vector<ListedObject> objects;
  // Set when the page is truncated: where the next page starts.
  std::optional<std::string> continuation_token;
};

[[nodiscard]] Result<ListingPage> parse_listing_page(std::string_view xml);

struct StoreError {
  std::string code;
  std::string message;
};

// The <Error> body of an answer of status 400 or more; nothing when the body
// is not one.
[[nodiscard]] std::optional<StoreError> parse_store_error(std::string_view xml);

// "2026-12-14T22:07:37.707Z" (listings) or "Mon, 14 Dec 2026 22:07:37 GMT".
[[nodiscard]] std::optional<std::int64_t> parse_store_time(std::string_view text);

} // namespace ombrel::objstore
