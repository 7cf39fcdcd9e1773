/*
 * Walks the manifest's files in path order and groups the install names of those that have a place
 * by the path's parent. For each group it lists the directory once, reached through the group's
 * last placed path, and removes any regular file there that is a temporary of one of the group's
 * names.
 */
#include "leftover_temporaries.hpp"

#include <ombrel/core/dir_stream.hpp>

#include <set>
#include <string>
#include <string_view>

namespace ombrel::delta_client {
namespace {

constexpr std::string_view k_temporary_suffix = ".delta.part";
constexpr std::size_t k_digest_prefix = 12;

// The file a temporary's name belongs to, when it is one.
std::optional<std::string_view> temporary_of(std::string_view name) {
  if (!name.ends_with(k_temporary_suffix)) {
    return std::nullopt;
  }
  name.remove_suffix(k_temporary_suffix.size());
  // The shortest accepted rest is one name character, the dot and 12 digits, 14 in all.
  if (name.size() < k_digest_prefix + 2) {
    return std::nullopt;
  }
  const std::string_view digest = name.substr(name.size() - k_digest_prefix);
  if (digest.find_first_not_of("0123456789abcdef") != std::string_view::npos ||
      name[name.size() - k_digest_prefix - 1] != '.') {
    return std::nullopt;
  }
  // For "lib.so.0123456789ab.delta.part" this gives "lib.so". Only lowercase hex passes.
  return name.substr(0, name.size() - k_digest_prefix - 1);
}

std::string_view parent_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // Top-level paths have an empty parent, the same as the initial group, so they form one group.
  return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

Status remove_in(const DirectoryHandle& dir, const std::set<std::string, std::less<>>& names) {
  DirStream listing = OMBREL_TRY(dir.list());
  while (const std::optional<DirEntry> entry = OMBREL_TRY(listing.next())) {
    const std::optional<std::string_view> owner = temporary_of(entry->name);
    if (!owner || !names.contains(*owner)) {
      continue;
    }
    const Result<FileMetadata> metadata = dir.entry_metadata(entry->name);
    // A directory or link bearing a temporary's name is left in place.
    if (metadata && metadata->type == FileType::regular) {
      OMBREL_TRY(dir.remove_file_if_present(entry->name));
    }
  }
  return {};
}

} // namespace

Status remove_leftover_temporaries(InstallTree& tree, const Manifest& manifest) {
  // The manifest's paths come in order, so each directory's files come
  // together and it is listed once.
  std::set<std::string, std::less<>> names;
  // Both views point into the manifest's keys, so they stay valid only while the manifest lives.
  std::string_view group;
  std::string_view last_path;
  const auto flush = [&]() -> Status {
    if (names.empty()) {
      return {};
    }
    // A failure to reach the directory ends the whole removal. An absent directory only skips the
    // group.
    const std::optional<InstallTree::Place> place =
        OMBREL_TRY(tree.place_of(last_path, InstallTree::Missing::absent));
    if (place) {
      OMBREL_TRY(remove_in(*place->dir, names));
    }
    names.clear();
    return {};
  };
  for (const auto& [path, entry] : manifest.files) {
    // When a parent's paths are not adjacent, its directory is listed once for each run of them.
    if (parent_of(path) != group) {
      OMBREL_TRY(flush());
      group = parent_of(path);
    }
    const Result<std::optional<InstallTree::Place>> place =
        tree.place_of(path, InstallTree::Missing::absent);
    if (place && *place) {
      names.insert((*place)->name);
      last_path = path;
    }
  }
  return flush();
}

} // namespace ombrel::delta_client
