#pragma once

#include <ombrel/core/directory_handle.hpp>
#include <ombrel/core/error.hpp>
#include <ombrel/core/manifest.hpp>
#include <ombrel/core/unique_fd.hpp>
#include <ombrel/delta/chunk_index.hpp>
#include <ombrel/delta/planner.hpp>
#include <ombrel/delta_client/range_fetcher.hpp>

#include <cstdint>
#include <filesystem>
#include <string>

namespace ombrel::delta_client {

// Where a new file is built and where it goes once it is right, both in the
// directory of the file it replaces.
struct AssemblySlot {
  const DirectoryHandle* dir = nullptr;
  // The delta step's own temporary, "{part name without .part}.delta.part".
  std::string temporary_name;
  // The patcher's part file for the entry.
  std::string part_name;
  // The temporary's path, for messages.
  std::filesystem::path shown;
};

struct Assembled {
  std::uint64_t reused = 0;
  std::uint64_t fetched = 0;
};

// The temporary's name for the part file `part_name`; distinct from every
// part file the patcher names, and still ending in ".part", which pruning
// spares.
[[nodiscard]] std::string delta_temporary_name(std::string_view part_name);

// Builds the entry's new contents in the slot's temporary (a leftover of an
// earlier attempt is removed first) from the local file's bytes where `plan`
// says and the blob's elsewhere, every fetched chunk checked against the
// index as it arrives: one that misses its hash is kept, a second one ends
// the attempt and marks the fetcher's server as failed. The whole file must
// then have the entry's SHA-256.
// When it does not, a local chunk was not what the index claimed, so every
// byte not fetched yet is fetched (each blob byte is fetched at most once)
// and the file checked again. Only a file that passes is synced and renamed
// to the part file, which the patcher then installs without a request; on
// any failure the temporary is removed and no part file is touched.
[[nodiscard]] Result<Assembled> assemble(const AssemblySlot& slot, const UniqueFd& local,
                                         const ManifestFile& entry, const delta::ChunkIndex& index,
                                         const delta::DeltaPlan& plan, RangeFetcher& fetcher);

} // namespace ombrel::delta_client
