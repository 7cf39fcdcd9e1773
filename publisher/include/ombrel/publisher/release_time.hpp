#pragma once

#include <ombrel/core/error.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ombrel::publish {

// The release's created_unix: SOURCE_DATE_EPOCH when it is set (so a rebuilt
// release is byte-identical), otherwise `now`. A set value must be plain
// decimal digits that fit 64 bits.
[[nodiscard]] Result<std::uint64_t> release_time(std::optional<std::string_view> source_date_epoch,
                                                 std::chrono::system_clock::time_point now);

} // namespace ombrel::publish
