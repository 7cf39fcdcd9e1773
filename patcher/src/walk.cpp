#include <ombrel/patcher/walk.hpp>

#include <ombrel/core/utf8.hpp>

#include <algorithm>
#include <cstddef>
#include <utility>

namespace ombrel {
namespace {

// The walker names the path it was working on in front of the system's own
// text, and keeps the system error as the cause.
Error walk_error(const std::filesystem::path& path, Error os) {
  std::string message = "IO error for operation on " + display_path(path) + ": " + os.message();
  return Error(std::move(message), std::move(os));
}

// An empty root names the working directory, though it is shown as given.
std::filesystem::path openable(const std::filesystem::path& root) {
  return root.empty() ? "." : root;
}

bool same_file(const FileMetadata& left, const FileMetadata& right) {
  return left.device == right.device && left.inode == right.inode;
}

struct OpenedDirectory {
  DirectoryHandle handle;
  FileMetadata metadata;
};

// The root is opened by its path, following a link as the caller meant,
// unless the caller opened it already.
Result<OpenedDirectory> open_root(const std::filesystem::path& root,
                                  std::optional<DirectoryHandle>& opened_root) {
  DirectoryHandle opened =
      opened_root ? std::move(*opened_root) : OMBREL_TRY(DirectoryHandle::open(openable(root)));
  opened_root.reset();
  const FileMetadata status = OMBREL_TRY(opened.metadata());
  return OpenedDirectory{.handle = std::move(opened), .metadata = status};
}

// Every other directory through its parent, refusing a link, and only if it
// is still the directory that was found there before.
Result<OpenedDirectory> open_below(const DirectoryHandle& parent, const std::string& name,
                                   const std::optional<FileMetadata>& expected) {
  DirectoryHandle opened = OMBREL_TRY(parent.open_directory(name));
  const FileMetadata found = OMBREL_TRY(opened.metadata());
  if (!expected || !same_file(found, *expected)) {
    return fail("directory was replaced during the walk");
  }
  return OpenedDirectory{.handle = std::move(opened), .metadata = found};
}

} // namespace

ContentsFirstWalk::ContentsFirstWalk(std::filesystem::path root, std::size_t held_directories)
    : m_root(std::move(root)), m_held_directories(std::max<std::size_t>(held_directories, 2)) {}

ContentsFirstWalk::ContentsFirstWalk(std::filesystem::path root, DirectoryHandle opened_root,
                                     std::size_t held_directories)
    : m_root(std::move(root)), m_opened_root(std::move(opened_root)),
      m_held_directories(std::max<std::size_t>(held_directories, 2)) {}

// Reads the whole listing. A directory in it is looked at right away, so
// that entering it later can tell whether it is still the same directory.
Result<std::vector<ContentsFirstWalk::Listed>>
ContentsFirstWalk::read_listing(const DirectoryHandle& dir) {
  DirStream stream = OMBREL_TRY(dir.list());
  std::vector<Listed> listing;
  while (std::optional<DirEntry> entry = OMBREL_TRY(stream.next())) {
    std::optional<FileMetadata> status;
    if (!entry->type || *entry->type == FileType::directory) {
      if (Result<FileMetadata> found = dir.entry_metadata(entry->name)) {
        status = *found;
      }
    }
    listing.push_back({.entry = std::move(*entry), .metadata = status});
  }
  return listing;
}

Result<std::optional<WalkEntry>> ContentsFirstWalk::start() {
  m_started = true;
  if (m_opened_root) {
    OMBREL_TRY(
        enter(WalkEntry{.path = m_root, .type = FileType::directory, .parent = nullptr, .name = {}},
              std::nullopt));
    return std::nullopt;
  }
  const auto own = link_metadata(openable(m_root));
  if (!own) {
    return fail(walk_error(m_root, own.error()));
  }
  WalkEntry root{.path = m_root, .type = own->type, .parent = nullptr, .name = {}};
  bool is_directory = root.type == FileType::directory;
  if (root.type == FileType::symlink) {
    const auto resolved = path_metadata(openable(m_root));
    is_directory = resolved && resolved->type == FileType::directory;
  }
  if (!is_directory) {
    return root;
  }
  OMBREL_TRY(enter(std::move(root), std::nullopt));
  return std::nullopt;
}

Status ContentsFirstWalk::enter(WalkEntry directory, const std::optional<FileMetadata>& listed) {
  const std::shared_ptr<const DirectoryHandle> parent = std::move(directory.parent);
  directory.parent = nullptr;
  // The directory gets its frame even when it cannot be listed, so that it is
  // still yielded after the error that stands for its contents.
  Frame& frame = m_frames.emplace_back(Frame{
      .directory = std::move(directory), .handle = nullptr, .opened = std::nullopt, .listing = {}});
  auto opened = parent ? open_below(*parent, frame.directory.name, listed)
                       : open_root(frame.directory.path, m_opened_root);
  if (!opened) {
    return fail(walk_error(frame.directory.path, std::move(opened).error()));
  }
  auto listing = read_listing(opened->handle);
  if (!listing) {
    return fail(walk_error(frame.directory.path, std::move(listing).error()));
  }
  frame.handle = std::make_shared<const DirectoryHandle>(std::move(opened->handle));
  frame.opened = opened->metadata;
  frame.listing = std::move(*listing);
  let_go_beyond_the_bound();
  return {};
}

// Held: the root's handle and those of the newest frames, one fewer than the
// bound.
bool ContentsFirstWalk::is_held(std::size_t index) const {
  return index == 0 || index + m_held_directories > m_frames.size();
}

void ContentsFirstWalk::let_go_beyond_the_bound() {
  const std::size_t newest = m_frames.size() - 1;
  if (newest >= m_held_directories) {
    m_frames[newest - (m_held_directories - 1)].handle.reset();
  }
}

Status ContentsFirstWalk::hold(std::size_t index) {
  std::size_t held = index;
  while (held > 0 && !m_frames[held].handle) {
    --held;
  }
  for (std::size_t level = held + 1; level <= index; ++level) {
    Frame& frame = m_frames[level];
    auto opened = open_below(*m_frames[level - 1].handle, frame.directory.name, frame.opened);
    if (!opened) {
      // Whatever lies below a directory that was replaced is out of reach;
      // the directory itself is still yielded, from its parent.
      Error error = walk_error(frame.directory.path, std::move(opened).error());
      m_frames.erase(m_frames.begin() + static_cast<std::ptrdiff_t>(level) + 1, m_frames.end());
      frame.listing.clear();
      frame.next = 0;
      frame.opened.reset();
      return fail(std::move(error));
    }
    frame.handle = std::make_shared<const DirectoryHandle>(std::move(opened->handle));
    if (!is_held(level - 1)) {
      m_frames[level - 1].handle.reset();
    }
  }
  return {};
}

Result<std::optional<WalkEntry>> ContentsFirstWalk::next() {
  if (!m_started) {
    std::optional<WalkEntry> lone_root = OMBREL_TRY(start());
    if (lone_root) {
      return lone_root;
    }
  }
  while (!m_frames.empty()) {
    Frame& frame = m_frames.back();
    if (frame.next == frame.listing.size()) {
      WalkEntry directory = std::move(frame.directory);
      m_frames.pop_back();
      if (!m_frames.empty()) {
        OMBREL_TRY(hold(m_frames.size() - 1));
        directory.parent = m_frames.back().handle;
      }
      return directory;
    }
    const Listed& listed = frame.listing[frame.next++];
    WalkEntry entry{.path = frame.directory.path / listed.entry.name,
                    .type = FileType::other,
                    .parent = frame.handle,
                    .name = listed.entry.name};
    if (listed.metadata) {
      entry.type = listed.metadata->type;
    } else if (listed.entry.type) {
      entry.type = *listed.entry.type;
    } else {
      const auto own = frame.handle->entry_metadata(listed.entry.name);
      if (!own) {
        return fail(walk_error(entry.path, own.error()));
      }
      entry.type = own->type;
    }
    if (entry.type != FileType::directory) {
      return entry;
    }
    const std::optional<FileMetadata> status = listed.metadata;
    OMBREL_TRY(enter(std::move(entry), status));
  }
  return std::nullopt;
}

} // namespace ombrel
