#include <ombrel/core/fsutil.hpp>

#include <string_view>

namespace ombrel {
namespace {

// "a/b/" and "a/b/." name "a/b"; a lone root or a leading "." stays.
std::string_view without_trailing_dots(std::string_view text) {
  while (text.size() > 1 && (text.ends_with('/') || text.ends_with("/."))) {
    text.remove_suffix(1);
  }
  return text;
}

} // namespace

std::filesystem::path parent_directory(const std::filesystem::path& path) {
  const std::filesystem::path named(without_trailing_dots(path.native()));
  if (!named.has_relative_path()) {
    return {};
  }
  return std::filesystem::path(without_trailing_dots(named.parent_path().native()));
}

std::filesystem::path final_name(const std::filesystem::path& path) {
  return std::filesystem::path(without_trailing_dots(path.native())).filename();
}

} // namespace ombrel
