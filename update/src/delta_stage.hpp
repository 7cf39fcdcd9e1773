#pragma once

#include <ombrel/update/cli.hpp>

namespace ombrel::update {

// The delta step before the patcher's first attempt (unless --no-delta),
// told the way the run's view tells the patcher's work: event lines with
// --json-progress, a line per file above the status line on a terminal,
// lines on standard error anywhere else (standard output stays the
// patcher's). It never ends the run.
void run_delta_stage(const UpdateArgs& args);

} // namespace ombrel::update
