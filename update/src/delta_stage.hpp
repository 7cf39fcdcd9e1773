#pragma once

#include <ombrel/delta_client/delta_step.hpp>
#include <ombrel/update/cli.hpp>

#include <functional>

namespace ombrel::update {

// The delta step before the patcher's first attempt (unless --no-delta),
// told the way the run's view tells the patcher's work: event lines with
// --json-progress, a line per file above the status line on a terminal,
// lines on standard error anywhere else (standard output stays the
// patcher's). It never ends the run, but stops as soon as `keep_going`
// (asked between requests and about once a second while one waits) says no.
// `built` hears of each part file it finishes, before it is shown.
using FileBuilt =
    std::function<void(std::string_view path, std::uint64_t reused, std::uint64_t fetched)>;
delta_client::DeltaSummary run_delta_stage(const UpdateArgs& args, std::function<bool()> keep_going,
                                           const FileBuilt& built);

} // namespace ombrel::update
