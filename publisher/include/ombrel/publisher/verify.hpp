#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/publisher/work_progress.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ombrel::publish {

struct VerifyRequest {
  std::filesystem::path out;
  // Only this channel and its history; every channel when absent.
  std::optional<std::string> channel;
  // Every manifest must be signed by this key; without it, a signed manifest
  // must still verify against the key it names.
  std::optional<std::string> public_key;
  // With a source tree, the blobs found missing or damaged are written again
  // from it first (repair_blobs in repair.hpp).
  std::optional<std::filesystem::path> repair_source;
};

struct VerifyReport {
  std::size_t manifests = 0;
  std::size_t blobs = 0;
  std::uint64_t blob_bytes = 0;
  // Each channel that could be read, by name, with the key that signed the
  // manifest it serves (none when unsigned).
  std::vector<std::pair<std::string, std::optional<std::string>>> channel_keys;
  // The blobs named by some manifest that are missing or damaged: digest and size.
  std::vector<std::pair<std::string, std::uint64_t>> unsound_blobs;
  // The blobs named by some manifest whose chunk index is there but unsound
  // (a missing index is no fault: small blobs and older releases have none).
  std::vector<std::pair<std::string, std::uint64_t>> unsound_indexes;
  // One sentence each; empty when OUT serves exactly what its manifests say.
  std::vector<std::string> problems;
};

// Reads every channel and history manifest the way the patcher would, checks
// their signatures, and hashes every blob they name, and checks the chunk
// index of each that has one against it. Fails only when OUT
// cannot be listed; everything wrong inside it is a problem in the report.
// `observe` is told after every blob, as Work::checking_blobs.
[[nodiscard]] Result<VerifyReport> verify_out(const VerifyRequest& request,
                                              const ProgressObserver& observe = {});

// "1 problem", "2 problems".
[[nodiscard]] std::string problem_count(std::size_t count);

[[nodiscard]] std::string verify_text(const VerifyReport& report);

// The report as one JSON document: {"channels": [{"channel", "public_key"
// (null when unsigned)}], "repaired": the blobs written again before, as
// "blobs/{sha256}" (a chunk index as "blobs/{sha256}.chunks"), "problems", "manifests", "blobs",
// "blob_bytes", "sound"}.
[[nodiscard]] std::string verify_json(const VerifyReport& report,
                                      const std::vector<std::string>& repaired);

} // namespace ombrel::publish
