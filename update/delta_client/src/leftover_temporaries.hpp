#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/core/manifest.hpp>
#include <ombrel/patcher/install_tree.hpp>

namespace ombrel::delta_client {

// Removes the delta step's temporaries ("{name}.{12 hex}.delta.part", regular
// files) that an interrupted run left beside the files of `manifest`, reached
// as the step reaches those files. A temporary of another release's version
// of a file would otherwise stay for good: only the same version's is met
// again.
[[nodiscard]] Status remove_leftover_temporaries(InstallTree& tree, const Manifest& manifest);

} // namespace ombrel::delta_client
