#pragma once

#include <ombrel/core/dir_stream.hpp>
#include <ombrel/core/directory_handle.hpp>
#include <ombrel/core/error.hpp>
#include <ombrel/core/posix_path.hpp>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ombrel {

struct WalkEntry {
  // The root's path followed by the entry's names, exactly as walked.
  std::filesystem::path path;
  // The entry's own type: a symbolic link is a link, never what it leads to.
  FileType type = FileType::other;
  // The open directory that listed the entry, and the entry's name in it. Act
  // on the entry through these: its path may lead elsewhere by now, through a
  // link renamed in above it. The root has neither.
  std::shared_ptr<const DirectoryHandle> parent;
  std::string name;
};

// Walks a tree contents first: every entry, the root included, and each
// directory only after everything inside it. Entries of one directory come in
// the order the operating system lists them. Symbolic links are not entered,
// except the root itself when it leads to a directory; mount points are
// crossed. Each directory is opened through its parent's handle, never
// through a link, and must still be the directory that was listed; the
// handles of the directories on the way down stay open. A directory's listing
// is read whole when the walk enters it, so removing entries that were
// already yielded is safe.
class ContentsFirstWalk {
public:
  explicit ContentsFirstWalk(std::filesystem::path root);

  // The next entry, or nothing once the walk is over. An error, such as
  // "IO error for operation on {path}: {os error}" for a directory that cannot
  // be listed or was replaced since it was listed, takes the place of that
  // directory's contents; the walk may go on after it, with the directory
  // treated as empty.
  [[nodiscard]] Result<std::optional<WalkEntry>> next();

private:
  // One entry of a directory's listing; a directory's own status is taken as
  // it is listed.
  struct Listed {
    DirEntry entry;
    std::optional<FileStatus> status;
  };
  struct Frame {
    WalkEntry directory;
    // Missing when the directory could not be opened.
    std::shared_ptr<const DirectoryHandle> handle;
    std::vector<Listed> listing;
    std::size_t next = 0;
  };

  static Result<std::vector<Listed>> read_listing(const DirectoryHandle& dir);
  Result<std::optional<WalkEntry>> start();
  // `listed`: the directory's status when its parent was listed; nothing for
  // the root.
  Status enter(WalkEntry directory, const std::optional<FileStatus>& listed);

  std::filesystem::path m_root;
  bool m_started = false;
  std::vector<Frame> m_frames;
};

} // namespace ombrel
