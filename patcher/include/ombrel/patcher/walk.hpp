#pragma once

#include <ombrel/core/dir_stream.hpp>
#include <ombrel/core/error.hpp>
#include <ombrel/core/posix_path.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <vector>

namespace ombrel {

struct WalkEntry {
  // The root's path followed by the entry's names, exactly as walked.
  std::filesystem::path path;
  // The entry's own type: a symbolic link is a link, never what it leads to.
  FileType type = FileType::other;
};

// Walks a tree contents first: every entry, the root included, and each
// directory only after everything inside it. Entries of one directory come in
// the order the operating system lists them. Symbolic links are not entered,
// except the root itself when it leads to a directory; mount points are
// crossed. A directory's listing is read whole when the walk enters it, so at
// most one directory handle is open at any time, and removing entries that
// were already yielded is safe.
class ContentsFirstWalk {
public:
  explicit ContentsFirstWalk(std::filesystem::path root);

  // The next entry, or nothing once the walk is over. An error, such as
  // "IO error for operation on {path}: {os error}" for a directory that cannot
  // be listed, takes the place of that directory's contents; the walk may go on
  // after it, with the directory treated as empty.
  [[nodiscard]] Result<std::optional<WalkEntry>> next();

private:
  struct Frame {
    WalkEntry directory;
    std::vector<DirEntry> listing;
    std::size_t next = 0;
  };

  Result<std::optional<WalkEntry>> start();
  Status enter(WalkEntry directory);

  std::filesystem::path m_root;
  bool m_started = false;
  std::vector<Frame> m_frames;
};

} // namespace ombrel
