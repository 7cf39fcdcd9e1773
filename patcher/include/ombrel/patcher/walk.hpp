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
// through a link, and must still be the directory that was listed. At most
// `held_directories` directory handles stay open, the root's and those of
// the deepest directories on the way down, so a tree of any depth fits a low
// open-file limit; a directory whose handle was let go is opened again from
// the nearest held one, name by name and without following a link, and each
// must still be the directory first opened there. A directory's listing is
// read whole when the walk enters it, so removing entries that were already
// yielded is safe.
class ContentsFirstWalk {
public:
  static constexpr std::size_t k_held_directories = 32;

  // `held_directories` is at least 2: the root's and the current directory's.
  explicit ContentsFirstWalk(std::filesystem::path root,
                             std::size_t held_directories = k_held_directories);
  // Walks the directory `opened_root` holds, which `root` names in paths:
  // whatever stands at `root` by now is not looked at.
  ContentsFirstWalk(std::filesystem::path root, DirectoryHandle opened_root,
                    std::size_t held_directories = k_held_directories);

  // The next entry, or nothing once the walk is over. An error, such as
  // "IO error for operation on {path}: {os error}" for a directory that cannot
  // be listed or was replaced since it was listed, takes the place of that
  // directory's contents; the walk may go on after it, with the directory
  // treated as empty.
  [[nodiscard]] Result<std::optional<WalkEntry>> next();

private:
  // One entry of a directory's listing; a directory's own metadata is taken as
  // it is listed.
  struct Listed {
    DirEntry entry;
    std::optional<FileMetadata> metadata;
  };
  struct Frame {
    // Its `parent` is left empty here, so that a frame holds no handle of
    // another; it is filled in when the directory is yielded.
    WalkEntry directory;
    // Missing when the directory could not be opened, and while it is let go.
    std::shared_ptr<const DirectoryHandle> handle;
    // The directory's own status once opened, which a reopened handle must
    // match.
    std::optional<FileMetadata> opened;
    std::vector<Listed> listing;
    std::size_t next = 0;
  };

  static Result<std::vector<Listed>> read_listing(const DirectoryHandle& dir);
  Result<std::optional<WalkEntry>> start();
  // `listed`: the directory's status when its parent was listed; nothing for
  // the root. `directory.parent` is the handle to open it through.
  Status enter(WalkEntry directory, const std::optional<FileMetadata>& listed);
  // Lets go of the handle that the newest frame pushed out of the held ones.
  void let_go_beyond_the_bound();
  // Makes the handle of the frame at `index` open again, through the nearest
  // held frame above it. On failure, the frames below `index`'s failing
  // ancestor are dropped and that ancestor is left without contents.
  Status hold(std::size_t index);
  bool is_held(std::size_t index) const;

  std::filesystem::path m_root;
  // Taken by the walk's start.
  std::optional<DirectoryHandle> m_opened_root;
  std::size_t m_held_directories;
  bool m_started = false;
  std::vector<Frame> m_frames;
};

} // namespace ombrel
