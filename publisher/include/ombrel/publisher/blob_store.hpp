#pragma once

#include <ombrel/core/error.hpp>

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace ombrel::publish {

enum class BlobState { absent, intact, damaged };

// What blobs_dir/{sha256} holds now. A blob is intact only when its length
// and its contents' digest match: its name alone proves nothing (a disk fault,
// an interrupted copy or a hand edit leaves a wrong blob under a right name).
[[nodiscard]] Result<BlobState> inspect_blob(const std::filesystem::path& blobs_dir,
                                             std::string_view sha256, std::uint64_t size);

// Makes blobs_dir/{sha256} hold the contents of `source`: copied under a
// temporary name in blobs_dir, checked against `sha256` and `size` as it is
// copied, and only then renamed. The copy is not synced here: the caller makes
// a whole batch durable with one file-system sync before any manifest names
// it.
[[nodiscard]] Status write_blob(const std::filesystem::path& blobs_dir,
                                const std::filesystem::path& source, std::string_view sha256,
                                std::uint64_t size);

} // namespace ombrel::publish
