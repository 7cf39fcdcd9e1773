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

// All the engine asks of the network, for the manifest as for blobs, so that
// whole runs can be tested against a scripted server; only a real server
// proves the wire. Addresses are passed as formed, credentials included.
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

} // namespace ombrel
