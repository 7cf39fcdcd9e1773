#pragma once

#include <filesystem>
#include <optional>

namespace ombrel::tool {

// The running user's home: HOME when it is set and not empty, else the home
// of the user database's entry for the real user ID; nothing when neither
// names one.
[[nodiscard]] std::optional<std::filesystem::path> home_directory();

} // namespace ombrel::tool
