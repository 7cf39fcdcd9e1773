#pragma once

#include <ombrel/core/error.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ombrel::http {

struct GetOptions {
  // Sent as "Range: {range}" when present, e.g. "bytes=1000-".
  std::optional<std::string> range;
  // PEM roots that replace the built-in set; only tests set this.
  std::optional<std::string> trusted_roots_pem;
};

// An answer whose status is below 400, with its body not yet read.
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

  // Reads decoded body bytes into `out`: what has arrived so far, at least
  // one byte and at most out.size(), waiting only while nothing has; returns
  // 0 once the body has ended. Bytes that arrived before a transport failure
  // or a gzip fault are returned first; the failure comes with the next read.
  [[nodiscard]] Result<std::size_t> read(std::span<std::byte> out);

private:
  std::unique_ptr<Transfer> m_transfer;
};

// GET `address` (http or https only) with a fresh connection, following up to
// four redirects. Fails for a bad address, a transport failure, too many
// redirects and any answer of status 400 or more.
[[nodiscard]] Result<Response> get(std::string_view address, const GetOptions& options = {});

// `address` with the password of its user information replaced by "***", the
// only form in which an address may reach a message.
[[nodiscard]] std::string redact_address(std::string_view address);

} // namespace ombrel::http
