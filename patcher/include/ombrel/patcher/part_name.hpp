#pragma once

#include <ombrel/core/error.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace ombrel {

// The name of the part file that a download of the blob `sha256` to
// `target` goes into, beside the target: "{file_name}.{first 12 digest
// characters}.part". Anything that writes a part file for the patcher to
// take takes its name from here.
[[nodiscard]] Result<std::string> part_file_name(const std::filesystem::path& target,
                                                 std::string_view sha256);

} // namespace ombrel
