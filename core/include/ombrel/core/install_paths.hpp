#pragma once

#include <filesystem>
#include <string_view>

namespace ombrel {

// What an install holds besides the release's own files: the tools' state,
// the launcher and bootstrap programs, what the player's client owns and part
// files. Pruning spares these and publishing leaves them out. Pure functions
// of the path text; a protected name protects everything beneath it.
[[nodiscard]] bool is_tooling_path(const std::filesystem::path& path);
[[nodiscard]] bool is_bootstrap_path(const std::filesystem::path& path);
[[nodiscard]] bool is_local_player_path(const std::filesystem::path& path);
[[nodiscard]] bool is_publish_ignored_path(const std::filesystem::path& path);
[[nodiscard]] bool is_player_owned_component(std::string_view component);
[[nodiscard]] bool is_resume_part_file(const std::filesystem::path& path);

} // namespace ombrel
