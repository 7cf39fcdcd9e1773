#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/core/unique_fd.hpp>
#include <ombrel/delta/chunk_index.hpp>
#include <ombrel/delta/chunker.hpp>

#include <filesystem>
#include <vector>

namespace ombrel::delta_client {

// The chunks of the installed file `fd` (read from its position to the end)
// that the index lists too, each hash once, in file order. What is kept
// grows with the index, never with the installed file: an index of tiny
// chunks against a big file costs time, not memory.
[[nodiscard]] Result<std::vector<delta::Chunk>>
local_chunks_in_index(const UniqueFd& fd, const delta::ChunkIndex& index,
                      const std::filesystem::path& path);

} // namespace ombrel::delta_client
