#pragma once

#include <ombrel/core/directory_handle.hpp>
#include <ombrel/core/error.hpp>
#include <ombrel/core/posix_path.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel {

// The install's directories as this run holds them open. Every file of the
// install is reached from the install directory's handle one directory at a
// time, each opened from its parent's handle without following a link, so a
// directory the run made or looked at keeps receiving the run's files
// whatever is renamed or linked in at its path afterwards. A symbolic link
// on the way is followed only when `follow` allows it.
//
// Relative paths are manifest paths: "/"-separated, without "..", where
// empty and "." pieces name nothing. The handles of the directories last
// asked for stay open, so a run visiting paths in order opens each directory
// once.
class InstallTree {
public:
  // `install` is the install directory held open for the run, `install_dir`
  // the path it was opened by, which names files in messages.
  InstallTree(const DirectoryHandle& install, std::filesystem::path install_dir);

  enum class Missing { create, absent };

  // The directory that holds the last piece of `path`, and that piece.
  // `name_as_written` is the piece as the system reads it at the end of
  // `path`: a path that goes on past it with "/" or "." pieces ("a.bin/")
  // names a directory, so it keeps a "/" that no file can stand at.
  struct Place {
    const DirectoryHandle* dir;
    std::string name;
    std::string name_as_written;
  };

  // With Missing::create, the missing directories on the way are made
  // (errors: "create {parent}"); with Missing::absent, nothing when one is
  // missing or cannot be opened. A link that may not be followed fails
  // either way. The place stays valid until the next call.
  [[nodiscard]] Result<std::optional<Place>> place_of(std::string_view path, Missing missing);
  // The directory `path` names, made with its missing ancestors.
  [[nodiscard]] Result<const DirectoryHandle*> directory(std::string_view path);

  // Where a chain of symbolic links ends: the directory holding its last
  // entry, which is no link, and that entry's name.
  struct Destination {
    DirectoryHandle dir;
    std::string name;
  };

  // Follows the symbolic link `link`, named `name` in `dir` (the directory
  // last returned) and found at `path` (the install directory joined with its
  // relative path), and every link it leads through. The first may be
  // followed only when it and every directory on the way to it from the
  // install directory are owned by this run's user or by root; each later
  // one only when it and the directory holding it are. Whoever else owns one
  // of them could point the chain anywhere; the run fails naming that link.
  // Nothing when the chain leads nowhere: an entry on the way is missing or
  // no directory, or it goes round.
  [[nodiscard]] Result<std::optional<Destination>> follow(const DirectoryHandle& dir,
                                                          const std::string& name,
                                                          const std::filesystem::path& path,
                                                          const FileMetadata& link) const;

private:
  struct Level {
    std::string name;
    DirectoryHandle handle;
  };

  // Opens the directories `pieces` from the install down, keeping those
  // already open; false when one is absent (Missing::absent only).
  Result<bool> descend(const std::vector<std::string_view>& pieces, Missing missing,
                       const std::filesystem::path& shown);
  Result<std::optional<DirectoryHandle>> open_level(std::size_t depth, const std::string& name,
                                                    bool last, Missing missing,
                                                    const std::filesystem::path& shown);
  [[nodiscard]] Status may_follow(const std::filesystem::path& path,
                                  const FileMetadata& link) const;
  [[nodiscard]] const DirectoryHandle& top() const;
  [[nodiscard]] std::filesystem::path shown_level(std::size_t depth) const;

  const DirectoryHandle& m_install;
  std::filesystem::path m_install_dir;
  std::vector<Level> m_levels;
};

} // namespace ombrel
