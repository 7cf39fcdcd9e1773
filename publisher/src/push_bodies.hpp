#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/core/unique_fd.hpp>
#include <ombrel/http/exchange.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

// The bodies a push sends, and the digests it compares and signs them by.
namespace ombrel::publish {

[[nodiscard]] std::string sha256_hex(std::string_view bytes);
// The ETag a store gives a single-part upload of these bytes.
[[nodiscard]] std::string md5_hex(std::string_view bytes);

// gzip with no name, no time and a fixed level, so that the same manifest
// always compresses to the same bytes and a second push sees no change.
[[nodiscard]] Result<std::string> gzip_deterministic(std::string_view bytes);

// A body over text held in memory.
[[nodiscard]] http::RequestBody memory_body(std::shared_ptr<const std::string> bytes);

// The body of blob `digest`, `size` bytes, read from `path` and hashed as it
// is read: the read that would hand over its last byte fails instead when
// the contents do not hash to the name, so a damaged blob never reaches the
// store whole (and the store, told the digest, would refuse it too).
[[nodiscard]] Result<http::RequestBody> blob_body(const std::filesystem::path& path,
                                                  std::string digest, std::uint64_t size,
                                                  std::string shown);

} // namespace ombrel::publish
