#pragma once

#include <ombrel/core/error.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ombrel {

// What the download stage asks of the network, so that its decisions can be
// tested against a scripted server; only a real server proves the wire.
class Fetcher {
public:
  // An answer whose status is below 400, with its body not yet read.
  class Body {
  public:
    virtual ~Body() = default;
    [[nodiscard]] virtual std::uint16_t status() const = 0;
    // Fills `out` unless the body ends first; 0 once it has ended.
    [[nodiscard]] virtual Result<std::size_t> read(std::span<std::byte> out) = 0;
  };

  virtual ~Fetcher() = default;

  // GET `address`, with the header "Range: {range}" when `range` is given.
  // Fails for a transport failure and for any status of 400 or more.
  [[nodiscard]] virtual Result<std::unique_ptr<Body>>
  get(std::string_view address, const std::optional<std::string>& range) = 0;
};

// The fetcher over the HTTP client.
class HttpFetcher final : public Fetcher {
public:
  [[nodiscard]] Result<std::unique_ptr<Body>> get(std::string_view address,
                                                  const std::optional<std::string>& range) override;
};

} // namespace ombrel
