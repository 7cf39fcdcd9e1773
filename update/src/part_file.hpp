#pragma once

#include <string>
#include <string_view>

namespace ombrel::update {

// Whether the patcher's part file for the manifest entry `path` with digest
// `sha256` is in `install` with bytes a next run continues from. Looked at
// on disk: only there is it known whether a failure kept the part (a cut
// connection) or removed it (a digest that did not match).
[[nodiscard]] bool part_file_remains(const std::string& install, std::string_view path,
                                     std::string_view sha256);

} // namespace ombrel::update
