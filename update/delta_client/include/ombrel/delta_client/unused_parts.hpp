#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/delta_client/delta_step.hpp>

namespace ombrel::delta_client {

// Once the patcher has brought the install up to date, removes the part
// files the delta step built that it did not install. Each is reached from
// the install directory, under its lock, without following a link, and
// removed only when the file at its name is still the regular file the step
// built, with no other name; anything else there is someone else's.
[[nodiscard]] Status remove_unused_parts(const DeltaSummary& summary);

} // namespace ombrel::delta_client
