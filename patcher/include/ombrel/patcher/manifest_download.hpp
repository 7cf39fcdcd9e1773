#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/core/manifest.hpp>
#include <ombrel/patcher/fetcher.hpp>

#include <cstddef>
#include <string_view>
#include <vector>

namespace ombrel {

// GET "{server}/channels/{channel}.json", require status 200, and parse and
// validate the whole body (at most 256 MiB).
[[nodiscard]] Result<ManifestEnvelope> download_manifest(Fetcher& fetcher, std::string_view server,
                                                         std::string_view channel);

// The network half of download_manifest: the whole body of the channel's
// manifest address, which must answer with status 200, up to 256 MiB decoded.
[[nodiscard]] Result<std::vector<std::byte>>
download_manifest_document(Fetcher& fetcher, std::string_view server, std::string_view channel);

} // namespace ombrel
