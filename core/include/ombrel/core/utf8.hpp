#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ombrel {

[[nodiscard]] bool is_valid_utf8(std::string_view bytes) noexcept;

// Replaces every maximal invalid sequence with one U+FFFD, the way a name that
// is not valid text is shown to users and compared with manifest keys.
[[nodiscard]] std::string utf8_lossy(std::string_view bytes);

// The text's code points, each invalid sequence read as U+FFFD the way
// utf8_lossy replaces it, so that text can be compared by character.
[[nodiscard]] std::u32string code_points(std::string_view bytes);

// A path as shown in messages: its bytes, with invalid UTF-8 made visible
// as U+FFFD.
[[nodiscard]] std::string display_path(const std::filesystem::path& path);

} // namespace ombrel
