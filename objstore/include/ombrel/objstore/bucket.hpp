#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/http/exchange.hpp>
#include <ombrel/objstore/credentials.hpp>
#include <ombrel/objstore/listing.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrel::objstore {

// Where requests name the bucket: in the path ("http://host/BUCKET/KEY") or
// in the host name ("http://BUCKET.host/KEY").
enum class Addressing { path, virtual_host };

// "s3://BUCKET/PREFIX": the prefix without slashes at either end, perhaps empty.
struct BucketLocation {
  std::string bucket;
  std::string prefix;
};

[[nodiscard]] Result<BucketLocation> parse_bucket_location(std::string_view text);

struct StoreConfig {
  // "http://host:port" or "https://host", nothing after the authority.
  std::string endpoint;
  Addressing addressing = Addressing::path;
  std::string region;
  Credentials credentials;
  BucketLocation location;
  // A request moving less than 1 KiB a second for this long fails; a
  // listing page or a removal fails after five times as long in all.
  std::uint32_t stall_seconds = 60;
};

// Refuses a region or credentials holding a control character, which would
// reach the request's headers, and a region holding a ":", which would
// shift the fields of the signing scope; the value is never shown.
[[nodiscard]] Status check_store_config(const StoreConfig& config);
// `what` ("the region") is named in the refusal, `value` never.
[[nodiscard]] Status check_header_text(std::string_view what, std::string_view value);

// "http://host:port/BUCKET/PREFIX/KEY" or "http://BUCKET.host:port/PREFIX/KEY",
// the key encoded as S3 signs it. Fails for an endpoint of another shape.
[[nodiscard]] Result<std::string> object_address(const StoreConfig& config,
                                                 std::string_view relative_key);

// How much a listing may hold before it is refused rather than read on: a
// store that keeps answering "truncated" must not hold a push for ever.
// 10 million objects is some 2 GB of listing in memory; a store gives 1000
// keys a page, so 100,000 pages hold 100 million.
struct ListingLimits {
  std::size_t pages = 100'000;
  std::size_t objects = 10'000'000;
};

struct PutObject {
  std::vector<std::pair<std::string, std::string>> headers;
  // Lower-case hex SHA-256 of the body; the store refuses a body that differs.
  std::string content_sha256;
  http::RequestBody body;
};

// Requests to the objects below one prefix of one bucket, one at a time over
// kept-alive connections. Keys are relative to the prefix. Messages name
// objects as "s3://BUCKET/KEY" and never hold the credentials, even where
// they repeat what the store said; control characters in them are escaped.
class BucketClient {
public:
  explicit BucketClient(StoreConfig config);

  [[nodiscard]] const StoreConfig& config() const { return m_config; }

  // Every object below the prefix, page after page, keys relative to it.
  // Fails when the store gives a continuation token a second time or the
  // listing passes `limits`.
  [[nodiscard]] Result<std::vector<ListedObject>> list(const ListingLimits& limits = {});
  // Returns the ETag header the store answered with, quotes kept, if any;
  // the caller judges whether it confirms the body.
  [[nodiscard]] Result<std::optional<std::string>> put(std::string_view relative_key,
                                                       const PutObject& object);
  [[nodiscard]] Result<std::string> get(std::string_view relative_key);
  // The object's LastModified, seconds since the epoch; nothing when the
  // store holds no such object.
  [[nodiscard]] Result<std::optional<std::int64_t>> last_modified(std::string_view relative_key);
  [[nodiscard]] Status remove(std::string_view relative_key);
  // Whether a request without credentials, as a player's, may read the object.
  [[nodiscard]] Result<bool> readable_anonymously(std::string_view relative_key);
  // Gives the object in place the canned ACL "public-read".
  [[nodiscard]] Status make_public_read(std::string_view relative_key);

  // "s3://BUCKET/PREFIX/KEY".
  [[nodiscard]] std::string shown(std::string_view relative_key) const;

private:
  [[nodiscard]] http::Request request(http::Method method, std::string address,
                                      std::string shown) const;
  [[nodiscard]] Result<http::Answer> send(const http::Request& request, std::string_view verb,
                                          std::optional<long> also_accepted = std::nullopt);
  [[nodiscard]] Result<std::vector<ListedObject>> list_pages(const ListingLimits& limits);
  [[nodiscard]] std::string full_key(std::string_view relative_key) const;

  StoreConfig m_config;
  http::Session m_session;
};

} // namespace ombrel::objstore
