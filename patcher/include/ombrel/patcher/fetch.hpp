#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/core/manifest.hpp>

#include <string_view>

namespace ombrel {

// GET "{server}/channels/{channel}.json", require status 200, and parse and
// validate the whole body.
[[nodiscard]] Result<ManifestEnvelope> download_manifest(std::string_view server,
                                                         std::string_view channel);

} // namespace ombrel
