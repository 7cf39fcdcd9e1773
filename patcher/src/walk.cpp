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

Result<std::vector<DirEntry>> read_listing(const std::filesystem::path& dir) {
  DirStream stream = OMBREL_TRY(DirStream::open(dir));
  std::vector<DirEntry> listing;
  while (std::optional<DirEntry> entry = OMBREL_TRY(stream.next())) {
    listing.push_back(std::move(*entry));
  }
  return listing;
}

} // namespace

ContentsFirstWalk::ContentsFirstWalk(std::filesystem::path root) : m_root(std::move(root)) {}

Result<std::optional<WalkEntry>> ContentsFirstWalk::start() {
  m_started = true;
  const auto own = link_status(m_root);
  if (!own) {
    return fail(walk_error(m_root, own.error()));
  }
  WalkEntry root{.path = m_root, .type = own->type};
  bool is_directory = root.type == FileType::directory;
  if (root.type == FileType::symlink) {
    const auto resolved = path_status(m_root);
    is_directory = resolved && resolved->type == FileType::directory;
  }
  if (!is_directory) {
    return root;
  }
  OMBREL_TRY(enter(std::move(root)));
  return std::nullopt;
}

Status ContentsFirstWalk::enter(WalkEntry directory) {
  // The directory gets its frame even when it cannot be listed, so that it is
  // still yielded after the error that stands for its contents.
  Frame& frame = m_frames.emplace_back(Frame{.directory = std::move(directory), .listing = {}});
  auto listing = read_listing(frame.directory.path);
  if (!listing) {
    return fail(walk_error(frame.directory.path, std::move(listing).error()));
  }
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
    const DirEntry& listed = frame.listing[frame.next++];
    WalkEntry entry{.path = frame.directory.path / listed.name, .type = FileType::other};
    if (listed.type) {
      entry.type = *listed.type;
    } else {
      const auto own = link_status(entry.path);
      if (!own) {
        return fail(walk_error(entry.path, own.error()));
      }
      entry.type = own->type;
    }
    if (entry.type != FileType::directory) {
      return entry;
    }
    OMBREL_TRY(enter(std::move(entry)));
  }
  return std::nullopt;
}

} // namespace ombrel
