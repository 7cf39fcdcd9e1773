#include <ombrel/patcher/walk.hpp>

#include <ombrel/core/utf8.hpp>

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

// The root is opened by its path, following a link as the caller meant; every
// other directory through its parent, refusing a link, and only if it is
// still the directory that was listed there.
Result<DirectoryHandle> open_for_walk(const WalkEntry& directory,
                                      const std::optional<FileStatus>& listed) {
  if (!directory.parent) {
    return DirectoryHandle::open(openable(directory.path));
  }
  DirectoryHandle opened = OMBREL_TRY(directory.parent->open_directory(directory.name));
  const FileStatus found = OMBREL_TRY(opened.status());
  if (!listed || found.device != listed->device || found.inode != listed->inode) {
    return fail("directory was replaced during the walk");
  }
  return opened;
}

} // namespace

ContentsFirstWalk::ContentsFirstWalk(std::filesystem::path root) : m_root(std::move(root)) {}

// Reads the whole listing. A directory in it is looked at right away, so
// that entering it later can tell whether it is still the same directory.
Result<std::vector<ContentsFirstWalk::Listed>>
ContentsFirstWalk::read_listing(const DirectoryHandle& dir) {
  DirStream stream = OMBREL_TRY(dir.list());
  std::vector<Listed> listing;
  while (std::optional<DirEntry> entry = OMBREL_TRY(stream.next())) {
    std::optional<FileStatus> status;
    if (!entry->type || *entry->type == FileType::directory) {
      if (Result<FileStatus> found = dir.entry_status(entry->name)) {
        status = *found;
      }
    }
    listing.push_back({.entry = std::move(*entry), .status = status});
  }
  return listing;
}

Result<std::optional<WalkEntry>> ContentsFirstWalk::start() {
  m_started = true;
  const auto own = link_status(openable(m_root));
  if (!own) {
    return fail(walk_error(m_root, own.error()));
  }
  WalkEntry root{.path = m_root, .type = own->type, .parent = nullptr, .name = {}};
  bool is_directory = root.type == FileType::directory;
  if (root.type == FileType::symlink) {
    const auto resolved = path_status(openable(m_root));
    is_directory = resolved && resolved->type == FileType::directory;
  }
  if (!is_directory) {
    return root;
  }
  OMBREL_TRY(enter(std::move(root), std::nullopt));
  return std::nullopt;
}

Status ContentsFirstWalk::enter(WalkEntry directory, const std::optional<FileStatus>& listed) {
  // The directory gets its frame even when it cannot be listed, so that it is
  // still yielded after the error that stands for its contents.
  Frame& frame = m_frames.emplace_back(
      Frame{.directory = std::move(directory), .handle = nullptr, .listing = {}});
  auto handle = open_for_walk(frame.directory, listed);
  if (!handle) {
    return fail(walk_error(frame.directory.path, std::move(handle).error()));
  }
  auto listing = read_listing(*handle);
  if (!listing) {
    return fail(walk_error(frame.directory.path, std::move(listing).error()));
  }
  frame.handle = std::make_shared<const DirectoryHandle>(std::move(*handle));
  frame.listing = std::move(*listing);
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
      return directory;
    }
    const Listed& listed = frame.listing[frame.next++];
    WalkEntry entry{.path = frame.directory.path / listed.entry.name,
                    .type = FileType::other,
                    .parent = frame.handle,
                    .name = listed.entry.name};
    if (listed.status) {
      entry.type = listed.status->type;
    } else if (listed.entry.type) {
      entry.type = *listed.entry.type;
    } else {
      const auto own = frame.handle->entry_status(listed.entry.name);
      if (!own) {
        return fail(walk_error(entry.path, own.error()));
      }
      entry.type = own->type;
    }
    if (entry.type != FileType::directory) {
      return entry;
    }
    OMBREL_TRY(enter(std::move(entry), listed.status));
  }
  return std::nullopt;
}

} // namespace ombrel
