#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/publisher/channel_guard.hpp>
#include <ombrel/publisher/work_progress.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ombrel::publish {

struct PromoteRequest {
  std::filesystem::path out;
  std::string from_channel;
  std::string to_channel;
  // The channel name is inside the signed bytes, so a promoted release is
  // signed anew; without a key it is unsigned.
  std::optional<std::filesystem::path> signing_key;
  Overrides overrides;
  bool dry_run = false;
  // The wall clock: when OUT stops serving the manifest this one replaces.
  std::uint64_t now_unix = 0;
};

struct RollbackRequest {
  std::filesystem::path out;
  std::string channel;
  std::string version;
  Overrides overrides;
  bool dry_run = false;
  // The wall clock: when OUT stops serving the manifest this one replaces.
  std::uint64_t now_unix = 0;
};

struct RepublishSummary {
  std::string channel;
  std::string version;
  std::filesystem::path manifest_path;
  std::optional<std::string> public_key;
  // Guards passed over, each with its override named.
  std::vector<std::string> warnings;
  // Nothing was published to the channel before.
  bool new_channel = false;
  bool dry_run = false;
};

// Publishes the release that `from_channel` serves on `to_channel` as well,
// under the same guards as a release, once every blob it names is intact.
// `observe` is told after every blob checked, as Work::checking_blobs.
[[nodiscard]] Result<RepublishSummary> promote_release(const PromoteRequest& request,
                                                       const ProgressObserver& observe = {});

// Serves an earlier release of the channel again, byte for byte as it was
// published: the deliberate way back past the version guard. `observe` is
// told after every blob checked, as Work::checking_blobs.
[[nodiscard]] Result<RepublishSummary> roll_back_release(const RollbackRequest& request,
                                                         const ProgressObserver& observe = {});

[[nodiscard]] std::string republish_text(std::string_view verb, const RepublishSummary& summary);

} // namespace ombrel::publish
