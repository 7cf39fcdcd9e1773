#pragma once

#include <ombrel/core/json.hpp>
#include <ombrel/core/manifest.hpp>
#include <ombrel/patcher/plan.hpp>
#include <ombrel/patcher/progress.hpp>

#include <cstdint>

namespace ombrel {

// The driver's own events; totals are read from `progress` at the call.
[[nodiscard]] json::Value manifest_event(const Manifest& manifest, std::uint64_t changed_files,
                                         const Progress& progress);
[[nodiscard]] json::Value file_start_event(const PatchJob& job);
[[nodiscard]] json::Value file_done_event(const PatchJob& job, const Progress& progress);
[[nodiscard]] json::Value complete_event(const Manifest& manifest, std::uint64_t changed_files,
                                         const Progress& progress);

} // namespace ombrel
