/*
 * Sorts paths into classes by name: each component, split the way the platform's path parser
 * splits it, is checked against fixed lists of tooling, bootstrap and player-owned names, the last
 * also by prefix. A path is in a class as soon as any one component matches, so a listed name
 * anywhere, as a directory or as the file, marks the whole path. Separately, a path's final name
 * can be recognised by its suffix as a resume part file.
 */
#include <ombrel/core/install_paths.hpp>
#include <ombrel/core/utf8.hpp>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

namespace ombrel {
namespace {

constexpr std::array<std::string_view, 6> k_tooling_names = {
    ".git", "target", ".DS_Store", "node_modules", ".ombrel-patch", ".ombrel-launcher",
};

constexpr std::array<std::string_view, 9> k_bootstrap_names = {
    "launcher.dat",         "OmbrelLauncher",          "OmbrelLauncher.exe",
    "ombrel-patcher",       "ombrel-patcher.exe",      "ombrel-bootstrap",
    "ombrel-bootstrap.exe", "zvk-ombrel-launcher.png", "ZVKOmbrelLauncher.AppImage",
};

constexpr std::array<std::string_view, 8> k_player_owned_names = {
    ".lock",       "ui.log",         "profiles",         "custom.cfg",
    "options.cfg", "hitch_diag.txt", "launcher-log.txt", "local_machine_options.iff",
};

constexpr std::string_view k_player_owned_prefix = "characterlist_";
constexpr std::string_view k_part_suffix = ".part";

// is_normal is false for the root, "." and ".."; bytes points into the string that was split, so
// it lives no longer than that string.
struct Component {
  bool is_normal;
  std::string_view bytes;
};

// The components as the platform's path parser splits them: the root "/"
// first for an absolute path, repeated and trailing separators ignored, "."
// kept only at the start of a relative path, ".." kept.
std::vector<Component> components_of(std::string_view path) {
  std::vector<Component> components;
  const bool absolute = path.starts_with('/');
  if (absolute) {
    components.push_back({.is_normal = false, .bytes = "/"});
  }
  // For "a//./b/": "a", an empty name (skipped), "." not at the start (skipped), "b"; the trailing
  // separator leaves nothing.
  for (std::size_t at = 0; at < path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    const std::string_view name = path.substr(at, end - at);
    const bool at_start = at == 0;
    at = end + 1;
    if (name.empty() || (name == "." && !(at_start && !absolute))) {
      continue;
    }
    components.push_back({.is_normal = name != "." && name != "..", .bytes = name});
  }
  return components;
}

// A normal component is compared as UTF-8 text; an invalid sequence becomes
// U+FFFD, which equals no name on the lists.
template <class Predicate>
bool any_component(const std::filesystem::path& path, Predicate matches) {
  return std::ranges::any_of(components_of(path.native()), [&](const Component& component) {
    // The root, "." and ".." are compared as they are.
    return component.is_normal ? matches(utf8_lossy(component.bytes)) : matches(component.bytes);
  });
}

template <std::size_t N>
bool is_listed(const std::array<std::string_view, N>& names, std::string_view component) {
  return std::ranges::find(names, component) != names.end();
}

} // namespace

bool is_tooling_path(const std::filesystem::path& path) {
  return any_component(path, [](std::string_view c) { return is_listed(k_tooling_names, c); });
}

bool is_bootstrap_path(const std::filesystem::path& path) {
  return any_component(path, [](std::string_view c) { return is_listed(k_bootstrap_names, c); });
}

bool is_player_owned_component(std::string_view component) {
  // Names are compared exactly, byte for byte, so case matters; any name starting with the prefix,
  // such as "characterlist_1", matches.
  return is_listed(k_player_owned_names, component) || component.starts_with(k_player_owned_prefix);
}

bool is_local_player_path(const std::filesystem::path& path) {
  return any_component(path, is_player_owned_component);
}

bool is_publish_ignored_path(const std::filesystem::path& path) {
  return is_local_player_path(path);
}

// Only the last component counts, after trailing separators are dropped: "d/x.part/" matches,
// "x.part/.." does not. Unlike the lists, a name that is not valid UTF-8 never matches here.
bool is_resume_part_file(const std::filesystem::path& path) {
  const std::vector<Component> components = components_of(path.native());
  if (components.empty() || !components.back().is_normal) {
    return false;
  }
  const std::string_view name = components.back().bytes;
  return is_valid_utf8(name) && name.ends_with(k_part_suffix);
}

} // namespace ombrel
