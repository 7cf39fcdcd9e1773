#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/publisher/verify.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::publish {

struct RepairRequest {
  std::filesystem::path out;
  // A tree holding the contents of the damaged blobs, under any names.
  std::filesystem::path source;
  // What the verification after the repair looks at, as in VerifyRequest;
  // the repair itself mends the blobs of every channel.
  std::optional<std::string> channel = std::nullopt;
  std::optional<std::string> public_key = std::nullopt;
};

struct RepairSummary {
  // Digests of the blobs written again.
  std::vector<std::string> repaired;
  // Digests of the blobs whose chunk index was written again from the blob.
  std::vector<std::string> repaired_indexes;
  // OUT verified once the repair is done, still under its lock.
  VerifyReport after;
};

// Writes again every blob that verify finds missing or damaged and that some
// file of the source holds, then every unsound chunk index whose blob is
// intact by then (from the blob itself), under OUT's lock. Touches no manifest and passes
// no channel guard: the releases stay exactly as published. `observe` is
// told of both verifications as verify_out tells it.
[[nodiscard]] Result<RepairSummary> repair_blobs(const RepairRequest& request,
                                                 const ProgressObserver& observe = {});

} // namespace ombrel::publish
