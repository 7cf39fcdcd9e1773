#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/core/manifest.hpp>
#include <ombrel/publisher/release_store.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::publish {

// The release `version` of the channel's history; an error saying so when the
// history has no such release.
[[nodiscard]] Result<PublishedManifest> read_history_release(const std::filesystem::path& out,
                                                             std::string_view channel,
                                                             std::string_view version);

// A history entry is never overwritten with other contents, so that a label
// names one build for good. Before the files are hashed: refused when the
// channel's history holds `next.version` with another app id, time or signer
// (`next_key`) than `next` will have.
[[nodiscard]] Status refuse_history_rewrite_early(const std::filesystem::path& out,
                                                  const Manifest& next,
                                                  const std::optional<std::string>& next_key);

// Once the document is made: refused when the history holds its version as
// anything but `document`, byte for byte.
[[nodiscard]] Status refuse_history_rewrite(const std::filesystem::path& out, const Manifest& next,
                                            std::string_view document);

} // namespace ombrel::publish
