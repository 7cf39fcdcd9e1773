/*
 * Runs after the delta step on its summary. It locks the install again and walks each built part's
 * recorded directories from the install, removing the part only while it is still the very file
 * that was built. A part whose directory cannot be opened, or whose file no longer matches, is
 * left. A lock failure returns the error.
 */
#include <ombrel/delta_client/unused_parts.hpp>

#include <ombrel/core/directory_handle.hpp>
#include <ombrel/core/utf8.hpp>
#include <ombrel/patcher/install_lock.hpp>

#include <optional>

namespace ombrel::delta_client {
namespace {

bool still_as_built(const FileMetadata& file, const BuiltPart& part) {
  // A file renamed over the part, or given a second link, fails these checks and is kept.
  return file.type == FileType::regular && file.links == 1 && file.device == part.device &&
         file.inode == part.inode;
}

// The part's directory, when every directory on the way is one and no link.
std::optional<DirectoryHandle> directory_of(const DirectoryHandle& install, const BuiltPart& part) {
  Result<DirectoryHandle> dir = install.duplicate();
  for (const std::string& piece : part.directories) {
    // Once one directory fails to open, the rest of the walk is skipped and so is the part.
    if (!dir) {
      return std::nullopt;
    }
    dir = dir->open_directory(piece);
  }
  if (!dir) {
    return std::nullopt;
  }
  return std::move(*dir);
}

} // namespace

Status remove_unused_parts(const DeltaSummary& summary) {
  if (summary.parts.empty()) {
    return {};
  }
  const DirectoryHandle install = OMBREL_TRY(lock_install_dir(summary.install_dir));
  for (const BuiltPart& part : summary.parts) {
    const std::optional<DirectoryHandle> dir = directory_of(install, part);
    if (!dir) {
      continue;
    }
    const Result<FileMetadata> file = dir->entry_metadata(part.name);
    if (file && still_as_built(*file, part)) {
      // The path is built only to name the file in an error.
      std::filesystem::path shown = summary.install_dir;
      for (const std::string& piece : part.directories) {
        shown /= piece;
      }
      OMBREL_TRY_CONTEXT(dir->remove_file(part.name), "remove " + display_path(shown / part.name));
    }
  }
  return {};
}

} // namespace ombrel::delta_client
