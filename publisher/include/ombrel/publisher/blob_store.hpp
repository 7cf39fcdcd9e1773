#pragma once

#include <ombrel/core/error.hpp>

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace ombrel::publish {

enum class BlobOutcome { kept, written };

// Makes blobs_dir/{sha256} hold the contents of `source`. A blob of that name
// and size that is already there is kept. Otherwise the contents are copied
// under a temporary name in blobs_dir, synced, checked against `sha256` and
// `size`, and only then renamed, so a blob's final name never shows partial or
// different contents.
[[nodiscard]] Result<BlobOutcome> store_blob(const std::filesystem::path& blobs_dir,
                                             const std::filesystem::path& source,
                                             std::string_view sha256, std::uint64_t size);

} // namespace ombrel::publish
