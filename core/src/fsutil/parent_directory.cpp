#include <ombrel/core/fsutil.hpp>

#include <optional>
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

// Where the last separator is a single one, not the first character, with a
// name after it that is neither empty nor ".", as in every path the engine
// forms from a manifest entry, the split is plain text work: the path parser
// would build every component of the path for each call.
std::optional<std::size_t> plain_last_separator(std::string_view text) {
  const auto slash = text.rfind('/');
  if (slash == std::string_view::npos || slash == 0 || text[slash - 1] == '/') {
    return std::nullopt;
  }
  const std::string_view name = text.substr(slash + 1);
  if (name.empty() || name == ".") {
    return std::nullopt;
  }
  return slash;
}

} // namespace

std::filesystem::path parent_directory(const std::filesystem::path& path) {
  const std::string_view text = path.native();
  if (const auto slash = plain_last_separator(text)) {
    return std::filesystem::path(without_trailing_dots(text.substr(0, *slash)));
  }
  const std::filesystem::path named(without_trailing_dots(text));
  if (!named.has_relative_path()) {
    return {};
  }
  return std::filesystem::path(without_trailing_dots(named.parent_path().native()));
}

std::filesystem::path final_name(const std::filesystem::path& path) {
  const std::string_view text = path.native();
  if (const auto slash = plain_last_separator(text)) {
    return std::filesystem::path(text.substr(*slash + 1));
  }
  return std::filesystem::path(without_trailing_dots(text)).filename();
}

} // namespace ombrel
