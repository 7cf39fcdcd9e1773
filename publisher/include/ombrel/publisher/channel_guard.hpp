#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/core/manifest.hpp>

#include <string>
#include <vector>

namespace ombrel::publish {

// What a new manifest must not do to the channel it replaces (`current`, the
// channel's manifest now, if any): leave patchers that trust a key with an
// unsigned manifest, change the application, or not move the version forward
// (compare_versions). `check_version` is false for a deliberate rollback.
// Each problem is one sentence; none means the replacement is sound.
[[nodiscard]] std::vector<std::string> replacement_problems(const ManifestEnvelope* current,
                                                            const Manifest& next, bool next_signed,
                                                            bool check_version);

// Nothing when there are no problems or `force` is set (the caller then
// warns); otherwise one error naming every problem.
[[nodiscard]] Status refuse_unless_forced(const std::vector<std::string>& problems, bool force);

} // namespace ombrel::publish
