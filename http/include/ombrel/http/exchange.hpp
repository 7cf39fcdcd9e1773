#pragma once

#include <ombrel/core/error.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

// Whole requests for object stores: a body sent from a reader, the answer
// read whole (bounded), any status handed back for the caller to read. Only
// the tools' profile: connections kept alive and reused, the system's
// trusted roots, no proxy, no redirects.
namespace ombrel::http {

enum class Method { get, head, put, remove };

// Requests signed by libcurl with AWS Signature Version 4 for service "s3".
struct AwsSigning {
  std::string region;
  std::string access_key;
  std::string secret_key;
  // Sent as "x-amz-security-token" when present.
  std::optional<std::string> session_token;
};

// A body of a length known before it is sent. `read` fills at most
// out.size() bytes and returns how many; it is asked again until `length`
// bytes are read, and an error it returns aborts the request with that error.
struct RequestBody {
  std::uint64_t length = 0;
  std::function<Result<std::size_t>(std::span<std::byte> out)> read;
};

// How long a request may crawl before it fails, so that a store that
// trickles cannot hold a worker for ever. A body's transfer may take as long
// as its size needs at `low_speed_bytes` a second; a request marked
// Deadline::bounded (a listing page, a removal) fails after
// `bounded_seconds` in all as well.
struct Patience {
  std::uint32_t low_speed_bytes = 1024;
  std::uint32_t stall_seconds = 60;
  std::uint32_t bounded_seconds = 300;
};

enum class Deadline { by_speed_only, bounded };

struct Request {
  Method method = Method::get;
  // Scheme, host, path and query, already percent-encoded; the query's
  // parameters sorted, as the signature covers them as they are given.
  std::string address;
  // The address as messages show it.
  std::string shown_address;
  // Lines such as {"Cache-Control", "no-cache"}.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<AwsSigning> signing;
  // Lower-case hex SHA-256 of the body, sent as "x-amz-content-sha256" on a
  // signed request; the empty body's when there is no body.
  std::string content_sha256;
  std::optional<RequestBody> body;
  Deadline deadline = Deadline::by_speed_only;
};

struct Answer {
  std::uint16_t status = 0;
  std::string body;
  // Header values, quotes kept: "\"9e107d9d372bb6826bd81d3542a419d6\"".
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
};

// One kept-alive connection pool making requests one at a time; give each
// thread its own session for parallel requests.
class Session {
public:
  // Answers whose bodies pass this fail rather than grow without bound; a
  // manifest of a million files stays below it.
  static constexpr std::size_t k_default_body_limit = std::size_t{256} << 20;

  explicit Session(std::size_t body_limit = k_default_body_limit, Patience patience = {});
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  // Fails for a transport failure, a body reader's failure, an answer body
  // past the limit and a request slower than the patience allows; an answer
  // of any status is returned.
  [[nodiscard]] Result<Answer> send(const Request& request);

private:
  class Handle;
  std::unique_ptr<Handle> m_handle;
};

// Lower-case hex SHA-256 of no bytes.
inline constexpr std::string_view k_empty_sha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

} // namespace ombrel::http
