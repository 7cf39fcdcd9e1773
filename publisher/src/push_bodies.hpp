#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/core/unique_fd.hpp>
#include <ombrel/http/exchange.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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
// `sent_md5` gives the MD5 of what was read once the body has been sent.
struct BlobBody {
  http::RequestBody body;
  std::function<std::string()> sent_md5;
};
[[nodiscard]] Result<BlobBody> blob_body(const std::filesystem::path& path, std::string digest,
                                         std::uint64_t size, std::string shown);

// The MD5 of blob `digest`, read whole through `blob_body`: a blob that does
// not hash to its name has none.
[[nodiscard]] Result<std::string> blob_md5(const std::filesystem::path& path, std::string digest,
                                           std::uint64_t size, std::string shown);

// An ETag as listed or answered, without the quotes a store may put round it.
[[nodiscard]] std::string_view unquoted_etag(std::string_view etag);

// A store that answers 2xx without storing the body must not pass for one
// that stored it: the ETag of a single-part upload is the MD5 of the body,
// and anything else (no ETag at all included) fails, naming `shown` and
// what the store answered (`etag` as the store sent it, to be shown).
[[nodiscard]] Status check_confirmed(std::string_view shown, const std::optional<std::string>& etag,
                                     std::string_view sent_md5);

} // namespace ombrel::publish
