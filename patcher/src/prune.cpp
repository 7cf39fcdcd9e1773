#include <ombrel/patcher/prune.hpp>

#include <ombrel/core/dir_stream.hpp>
#include <ombrel/core/install_paths.hpp>
#include <ombrel/core/manifest.hpp>
#include <ombrel/core/posix_file.hpp>
#include <ombrel/core/posix_path.hpp>
#include <ombrel/core/utf8.hpp>
#include <ombrel/patcher/walk.hpp>

#include <algorithm>
#include <optional>
#include <vector>

namespace ombrel {
namespace {

namespace fs = std::filesystem;

using Components = std::vector<std::string>;

// The names a path is made of, so that "game", "game/" and "game/." compare
// equal: an empty name (left by a trailing separator) and a "." after the
// first name add nothing.
Components components_of(const fs::path& path) {
  Components components;
  for (const fs::path& component : path) {
    const std::string& name = component.native();
    if (name.empty() || (name == "." && !components.empty())) {
      continue;
    }
    components.push_back(name);
  }
  return components;
}

// The walked path below the install directory in the manifest's form.
Result<std::string> relative_slash_path(const Components& walked, const Components& install) {
  if (walked.size() < install.size() ||
      !std::equal(install.begin(), install.end(), walked.begin())) {
    return fail("prefix not found");
  }
  fs::path relative;
  for (auto name = walked.begin() + static_cast<std::ptrdiff_t>(install.size());
       name != walked.end(); ++name) {
    relative /= *name;
  }
  return slash_path(relative);
}

bool is_protected(const fs::path& path) {
  return is_tooling_path(path) || is_bootstrap_path(path) || is_local_player_path(path) ||
         is_resume_part_file(path);
}

// Keys that validation accepts but a walk never spells ("a//b", "a/./b",
// "a/b/") name the file at their "/"-joined form.
std::set<std::string> respelled_keys(const std::set<std::string>& expected_paths) {
  std::set<std::string> respelled;
  for (const std::string& path : expected_paths) {
    if (path.find("//") != std::string::npos || path.find("/./") != std::string::npos ||
        path.ends_with('/') || path.ends_with("/.")) {
      respelled.insert(slash_path(path));
    }
  }
  return respelled;
}

// Planning found this very file through a manifest path: under a spelling
// that the file system took to mean the name on disk, through a directory
// link, or under another of its hard links. Whatever name the walk meets it
// by, removing that name could take the listed file itself, so every name of
// it stays; the answer depends on the file alone, not on which name comes
// first. A file that cannot be looked at is not known to be listed; its
// removal then reports what is wrong.
bool is_listed_file(const WalkEntry& file, const std::set<FileIdentity>& expected_files) {
  if (expected_files.empty()) {
    return false;
  }
  const Result<FileMetadata> status = file.parent->entry_metadata(file.name);
  return status && expected_files.contains(FileIdentity{status->device, status->inode});
}

// Whether the directory lists nothing. Opening it is the one failure that
// counts: a listing that opens but cannot be read leaves the directory in
// place. A link swapped in for it does not open.
Result<bool> lists_nothing(const WalkEntry& dir) {
  const DirectoryHandle opened = OMBREL_TRY(dir.parent->open_directory(dir.name));
  DirStream listing = OMBREL_TRY(opened.list());
  const Result<std::optional<DirEntry>> first = listing.next();
  return first && !*first;
}

// The walk may hold a quarter of the descriptors the run may open, and
// never fewer than it needs: the rest stays for the install's held
// directories, the connection and the process's own.
std::size_t walk_handles() {
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(open_file_limit() / 4, 2, ContentsFirstWalk::k_held_directories));
}

} // namespace

Status prune_unknown_files(const DirectoryHandle& install_handle, const fs::path& install_dir,
                           const std::set<std::string>& expected_paths,
                           const std::set<FileIdentity>& expected_files, Progress& progress) {
  const Components install = components_of(install_dir);
  const std::set<std::string> respelled = respelled_keys(expected_paths);
  DirectoryHandle root =
      OMBREL_TRY_CONTEXT(install_handle.duplicate(), "open " + display_path(install_dir));
  ContentsFirstWalk walk(install_dir, std::move(root), walk_handles());
  while (const std::optional<WalkEntry> entry = OMBREL_TRY(walk.next())) {
    const Components walked = components_of(entry->path);
    // The predicates see the whole walked path, so a listed name above the
    // install directory protects everything in it.
    if (walked == install || is_protected(entry->path)) {
      continue;
    }
    if (entry->type == FileType::regular) {
      const std::string relative = OMBREL_TRY(relative_slash_path(walked, install));
      if (expected_paths.contains(relative) || respelled.contains(relative) ||
          is_listed_file(*entry, expected_files)) {
        continue;
      }
      progress.pruning(relative);
      // Removed in the directory that listed it: its path may lead outside
      // the install by now, through a link renamed in above it.
      OMBREL_TRY_CONTEXT(entry->parent->remove_file(entry->name),
                         "remove " + display_path(entry->path));
    } else if (entry->type == FileType::directory) {
      // Contents come first, so a directory whose files were all pruned is
      // empty by now and goes too; no message, as the manifest lists files only.
      if (OMBREL_TRY(lists_nothing(*entry))) {
        OMBREL_TRY_CONTEXT(entry->parent->remove_empty_directory(entry->name),
                           "remove " + display_path(entry->path));
      }
    }
    // Links, devices, sockets and pipes stay: a link is never followed out of
    // the install, nor taken away from whatever relies on it.
  }
  return {};
}

} // namespace ombrel
