#pragma once

#include <ombrel/core/error.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ombrel::http {

// What a client shares between requests and whose roots it trusts. Both
// follow the same redirect and status rules, send the same headers, decode
// gzip bodies and never consult proxy settings.
enum class Profile {
  // The patcher's: every request on a new connection of its own that shares
  // no cached name or TLS session with another; HTTPS servers must chain to
  // the roots built into the program, whatever the system trusts.
  strict,
  // The other tools': connections kept alive and reused by later requests
  // to the same server; HTTPS servers must chain to the system's trusted
  // roots.
  tools,
};

struct GetOptions {
  // Sent as "Range: {range}" when present, e.g. "bytes=1000-".
  std::optional<std::string> range;
  // PEM roots that replace the profile's own; only tests set this.
  std::optional<std::string> trusted_roots_pem;
  // Whether a 404 answer fails the call or comes back as an answer, for a
  // caller to whom a missing resource is a condition, not a failure.
  enum class NotFound { fail, answer };
  NotFound not_found = NotFound::fail;
  // Fails the transfer once fewer than `low_speed_bytes` a second have
  // arrived for this long; unset, a silent server is waited for without end.
  std::optional<std::chrono::seconds> stall_timeout;
  std::uint32_t low_speed_bytes = 1;
  // Asked as bytes arrive and about once a second while none do; the
  // transfer fails as soon as it answers false, so a caller can stop a
  // request that waits on a silent server.
  std::function<bool()> keep_going;
};

// An answer whose status is below 400, with its body not yet read. It must
// not outlive the client that made it.
class Response {
public:
  class Transfer;
  explicit Response(std::unique_ptr<Transfer> transfer);
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  [[nodiscard]] std::uint16_t status() const;
  // The address that gave this answer (after any redirects), passwords hidden.
  [[nodiscard]] const std::string& address() const;
  // The value of the final answer's header `name` (any case), the last one
  // when there are several, without surrounding blanks.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;

  // Reads decoded body bytes into `out`: what has arrived so far, at least
  // one byte and at most out.size(), waiting only while nothing has; returns
  // 0 once the body has ended. Bytes that arrived before a transport failure
  // or a gzip fault are returned first; the failure comes with the next read.
  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> out);

private:
  std::unique_ptr<Transfer> m_transfer;
};

// Makes GET requests in one profile, one thread at a time.
class Client {
public:
  // The handles (and, in the tools' profile, the open connections) that one
  // request leaves for the next.
  class Pool;

  explicit Client(Profile profile);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // GET `address` (http or https only), following up to four redirects.
  // Fails for a bad address, a transport failure, too many redirects and
  // any answer of status 400 or more.
  [[nodiscard]] Result<Response> get(std::string_view address, const GetOptions& options = {});

private:
  Profile m_profile;
  std::unique_ptr<Pool> m_pool;
};

} // namespace ombrel::http
