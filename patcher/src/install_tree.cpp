/*
 * Walks relative paths inside the install directory through open directory handles, so each name
 * is looked up in the handle of the directory before it and never as a whole path. InstallTree
 * holds the chain of levels opened for the last path and reuses the matching prefix on the next
 * call. Both place_of and directory go through descend, which opens each new level with
 * open_level. A symbolic link met on the way is followed through follow only when the link and the
 * directories on the way to it pass the owner checks.
 */
#include <ombrel/patcher/install_tree.hpp>

#include <ombrel/core/utf8.hpp>

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace ombrel {
namespace {

// The pieces of a relative path that name something.
std::vector<std::string_view> pieces_of(std::string_view path) {
  // Example: "a//./b/../c/" gives a, b, .., c; only empty and "." pieces are dropped, and ".."
  // stays a piece.
  std::vector<std::string_view> pieces;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view piece = path.substr(0, slash);
    if (!piece.empty() && piece != ".") {
      pieces.push_back(piece);
    }
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return pieces;
}

std::filesystem::path joined(std::filesystem::path base,
                             const std::vector<std::string_view>& pieces, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    base /= pieces[i];
  }
  return base;
}

// Whoever else owns a link, or a directory it lies in, may point it anywhere
// at any moment; this run's user and root can do so anyway.
bool trusted_owner(std::uint32_t owner) { return owner == 0 || owner == ::geteuid(); }

std::string untrusted(std::string_view link, std::string_view what, std::uint32_t owner) {
  return "not following symbolic link " + std::string(link) + ": " + std::string(what) +
         " is owned by user " + std::to_string(owner) + ", neither this run's user nor root";
}

// As many links as the system follows in one lookup before it gives up.
constexpr int k_links_followed = 40;

// A link met past the first, lying in `holder`: it and `holder` must be
// owned by this run's user or root.
Status may_follow_further(const DirectoryHandle& holder, const std::filesystem::path& shown,
                          const FileMetadata& link) {
  const std::string link_shown = display_path(shown);
  if (!trusted_owner(link.owner)) {
    return fail(untrusted(link_shown, "it", link.owner));
  }
  // Unlike may_follow, only the one directory that holds this later link is checked, not the chain
  // that led to it.
  const FileMetadata status =
      OMBREL_TRY_CONTEXT(holder.metadata(), "stat " + display_path(shown.parent_path()));
  if (!trusted_owner(status.owner)) {
    return fail(untrusted(
        link_shown, "the directory " + display_path(shown.parent_path()) + " on the way to it",
        status.owner));
  }
  return {};
}

} // namespace

InstallTree::InstallTree(const DirectoryHandle& install, std::filesystem::path install_dir)
    : m_install(install), m_install_dir(std::move(install_dir)) {}

const DirectoryHandle& InstallTree::top() const {
  return m_levels.empty() ? m_install : m_levels.back().handle;
}

// The printed path of the level at `depth`, where 0 is the install directory; it only feeds
// messages here.
std::filesystem::path InstallTree::shown_level(std::size_t depth) const {
  std::filesystem::path shown = m_install_dir;
  for (std::size_t i = 0; i < depth; ++i) {
    shown /= m_levels[i].name;
  }
  return shown;
}

Result<std::optional<InstallTree::Place>> InstallTree::place_of(std::string_view path,
                                                                Missing missing) {
  std::vector<std::string_view> pieces = pieces_of(path);
  if (pieces.empty()) {
    return fail("target path has no utf-8 file name");
  }
  const std::string name(pieces.back());
  // True when the path goes on after its last name, as "a/b/" or "a/b/." does.
  const bool goes_on = pieces.back().end() != path.end();
  pieces.pop_back();
  const std::filesystem::path shown = joined(m_install_dir, pieces, pieces.size());
  if (!OMBREL_TRY(descend(pieces, missing, shown))) {
    return std::nullopt;
  }
  return Place{.dir = &top(), .name = name, .name_as_written = goes_on ? name + "/" : name};
}

// With an empty path no levels are kept, so the install directory itself comes back.
Result<const DirectoryHandle*> InstallTree::directory(std::string_view path) {
  const std::vector<std::string_view> pieces = pieces_of(path);
  OMBREL_TRY(descend(pieces, Missing::create, joined(m_install_dir, pieces, pieces.size())));
  return &top();
}

Result<bool> InstallTree::descend(const std::vector<std::string_view>& pieces, Missing missing,
                                  const std::filesystem::path& shown) {
  // Example: with levels a, b, c held and pieces a, b, d, two levels are kept, c is dropped, and
  // only d is opened, from b.
  std::size_t kept = 0;
  while (kept < m_levels.size() && kept < pieces.size() && m_levels[kept].name == pieces[kept]) {
    ++kept;
  }
  m_levels.erase(m_levels.begin() + static_cast<std::ptrdiff_t>(kept), m_levels.end());
  for (std::size_t depth = kept; depth < pieces.size(); ++depth) {
    std::string name(pieces[depth]);
    std::optional<DirectoryHandle> opened =
        OMBREL_TRY(open_level(depth, name, depth + 1 == pieces.size(), missing, shown));
    if (!opened) {
      return false;
    }
    m_levels.push_back(Level{.name = std::move(name), .handle = std::move(*opened)});
  }
  return true;
}

// A directory the run makes is opened without following anything: a link
// there now was put there by someone else since. One found is opened the
// same way, and a link found instead is followed only when it may be.
Result<std::optional<DirectoryHandle>> InstallTree::open_level(std::size_t depth,
                                                               const std::string& name, bool last,
                                                               Missing missing,
                                                               const std::filesystem::path& shown) {
  const std::string context = "create " + display_path(shown);
  const DirectoryHandle& parent = top();
  if (missing == Missing::create && OMBREL_TRY_CONTEXT(parent.make_directory(name), context)) {
    return OMBREL_TRY_CONTEXT(parent.open_directory(name), context);
  }
  Result<DirectoryHandle> own = parent.open_directory(name);
  if (own) {
    return std::move(*own);
  }
  // Only a symbolic link is tried further; if the entry cannot be looked at at all, the open error
  // is the one reported.
  const Result<FileMetadata> entry = parent.entry_metadata(name);
  if (entry && entry->type == FileType::symlink) {
    if (const std::optional<Destination> destination =
            OMBREL_TRY(follow(parent, name, shown_level(depth) / name, *entry))) {
      if (Result<DirectoryHandle> through = destination->dir.open_directory(destination->name)) {
        return std::move(*through);
      }
    }
  }
  // With Missing::absent, any failure to reach a level, through a link or not, means the path is
  // absent rather than an error.
  if (missing == Missing::absent) {
    return std::nullopt;
  }
  // As making the whole chain would have failed: the last directory exists
  // as something else, or an earlier one is no directory.
  if (entry) {
    // Example: for "a/b" with a file named a, level a is not last and gives ENOTDIR; with a file
    // named b, level b gives EEXIST.
    return fail(Error(context, os_error(last ? EEXIST : ENOTDIR)));
  }
  return fail(std::move(own).error().context(context));
}

Result<std::optional<InstallTree::Destination>>
InstallTree::follow(const DirectoryHandle& dir, const std::string& name,
                    const std::filesystem::path& path, const FileMetadata& link) const {
  OMBREL_TRY(may_follow(path, link));
  // A copy of the handle is walked, so the caller's directory and the held levels stay put; if the
  // copy fails, there is no destination.
  Result<DirectoryHandle> holder = dir.duplicate();
  if (!holder) {
    return std::nullopt;
  }
  Destination at{.dir = std::move(*holder), .name = name};
  std::filesystem::path shown = path;
  // The pieces still to walk, the next last.
  std::vector<std::string> ahead;
  for (int links = 0;;) {
    Result<std::string> text = at.dir.read_link(at.name);
    // The 41st link read gives up, and so does a link text that cannot be read; both give no
    // destination rather than an error.
    if (!text || ++links > k_links_followed) {
      return std::nullopt;
    }
    // A relative text resolves from the directory that holds the link, so the printed path drops
    // the link's own name; an absolute text starts over from the root.
    shown = shown.parent_path();
    if (text->starts_with('/')) {
      Result<DirectoryHandle> root = DirectoryHandle::open("/");
      if (!root) {
        return std::nullopt;
      }
      at.dir = std::move(*root);
      shown = "/";
    }
    const std::vector<std::string_view> pieces = pieces_of(*text);
    // Pushed in reverse so that ahead.back() is the next piece. Pieces left from an earlier text
    // stay beneath the new ones: for "l/c", where l points to "x/y", the walk goes x, y, then c.
    for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
      ahead.emplace_back(*piece);
    }
    // A link to its own directory, "." or "/", ends at that directory.
    at.name = ".";
    while (!ahead.empty()) {
      at.name = std::move(ahead.back());
      ahead.pop_back();
      shown /= at.name;
      const Result<FileMetadata> status = at.dir.entry_metadata(at.name);
      // A missing last piece is still a destination, a place a file can be made; a missing earlier
      // piece gives none.
      if (!status) {
        return ahead.empty() ? std::optional(std::move(at)) : std::nullopt;
      }
      if (status->type == FileType::symlink) {
        OMBREL_TRY(may_follow_further(at.dir, shown, *status));
        break;
      }
      if (ahead.empty()) {
        return at;
      }
      // Every earlier piece, ".." included, must open as a directory; a file there ends the walk
      // with no destination.
      Result<DirectoryHandle> next = at.dir.open_directory(at.name);
      if (!next) {
        return std::nullopt;
      }
      at.dir = std::move(*next);
    }
    if (at.name == "." && ahead.empty()) {
      return at;
    }
  }
}

Status InstallTree::may_follow(const std::filesystem::path& path, const FileMetadata& link) const {
  const std::string shown = display_path(path);
  if (!trusted_owner(link.owner)) {
    return fail(untrusted(shown, "it", link.owner));
  }
  // Depth 0 is the install directory and depth n is the nth held level. In both callers the held
  // levels end at the directory holding the link, so every directory from the install directory
  // down to that holder is checked.
  for (std::size_t depth = 0; depth <= m_levels.size(); ++depth) {
    const DirectoryHandle& dir = depth == 0 ? m_install : m_levels[depth - 1].handle;
    const FileMetadata status =
        OMBREL_TRY_CONTEXT(dir.metadata(), "stat " + display_path(shown_level(depth)));
    if (!trusted_owner(status.owner)) {
      return fail(untrusted(
          shown, "the directory " + display_path(shown_level(depth)) + " on the way to it",
          status.owner));
    }
  }
  return {};
}

} // namespace ombrel
