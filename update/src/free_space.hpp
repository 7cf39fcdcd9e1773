#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace ombrel::update {

// Bytes an unprivileged writer may still use on the file system holding
// `path`, or its nearest existing parent; nothing when it cannot be told.
[[nodiscard]] std::optional<std::uint64_t> free_bytes_at(const std::filesystem::path& path);

} // namespace ombrel::update
