#pragma once

#include <ombrel/publisher/release.hpp>

#include <string>

namespace ombrel::publish {

// What a finished release tells the person who made it, every line ending in
// a line feed.
[[nodiscard]] std::string summary_text(const ReleaseRequest& request,
                                       const ReleaseSummary& summary);

// The announcement of a channel's first release, with its line feed.
[[nodiscard]] std::string new_channel_text(std::string_view channel);

} // namespace ombrel::publish
