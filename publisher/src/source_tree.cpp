/*
 * Walks a source directory into the sorted list of files a release will hold. Collector visits
 * each directory through an open handle in name order. It records the paths a release leaves out,
 * with their reason, and refuses symbolic links, special files, invalid names and the signing key
 * itself. Refusals are gathered so take reports them together. Each listed file keeps its
 * directory handle, device and inode, so open_listed can later reopen the same file and fail if it
 * was swapped.
 */
#include <ombrel/publisher/source_tree.hpp>

#include <ombrel/core/dir_stream.hpp>
#include <ombrel/core/install_paths.hpp>
#include <ombrel/core/posix_path.hpp>
#include <ombrel/core/utf8.hpp>
#include <ombrel/publisher/portable_names.hpp>

#include <ombrel/core/posix_file.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace ombrel::publish {
namespace {

// What the patcher spares when it prunes is the install's own business, never
// the release's: it is not published either. Empty when the path is published.
std::string_view unpublished_reason(const std::filesystem::path& relative, FileType type) {
  // Checked in this order, so a path matching several tests is given the first reason.
  if (is_tooling_path(relative)) {
    return "development leftover or tool state, which installs keep for themselves";
  }
  if (is_bootstrap_path(relative)) {
    return "launcher or bootstrap program, which installs keep for themselves";
  }
  if (is_publish_ignored_path(relative)) {
    return "file the player's client owns";
  }
  // A directory is never taken for a part file, whatever its name.
  if (type != FileType::directory && is_resume_part_file(relative)) {
    return "part file of an interrupted download";
  }
  return {};
}

Result<std::vector<std::string>> sorted_names(const DirectoryHandle& handle,
                                              const std::filesystem::path& dir) {
  DirStream stream = OMBREL_TRY_CONTEXT(handle.list(), "open " + display_path(dir));
  std::vector<std::string> names;
  while (std::optional<DirEntry> entry =
             OMBREL_TRY_CONTEXT(stream.next(), "read " + display_path(dir))) {
    names.push_back(std::move(entry->name));
  }
  // Sorting makes the listing independent of the order in which the filesystem returns entries.
  std::ranges::sort(names);
  return names;
}

// Only a file as large as the key file is read to compare; a key is small.
Result<bool> is_signing_key(const SigningKey& key, const DirectoryHandle& handle,
                            const std::string& name, const FileMetadata& status) {
  // Same device and inode means the key file itself or a hard link to it, found without reading.
  if (key.is_file(status.device, status.inode)) {
    return true;
  }
  // A file of another size cannot hold the same bytes, so only same-sized files are opened and
  // compared.
  if (status.size != key.file_size()) {
    return false;
  }
  // O_NOFOLLOW makes a swapped-in symlink fail to open, and O_NONBLOCK keeps a FIFO from blocking
  // the open.
  const UniqueFd fd =
      OMBREL_TRY(handle.open_file(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  const FileMetadata opened = OMBREL_TRY(fd_metadata(fd));
  if (opened.type != FileType::regular) {
    return false;
  }
  // One byte more than the key tells a file that grew meanwhile apart.
  std::vector<std::byte> contents(status.size + 1);
  std::size_t filled = 0;
  while (filled < contents.size()) {
    const std::size_t count = OMBREL_TRY(read_some(fd, std::span(contents).subspan(filled)));
    if (count == 0) {
      break;
    }
    filled += count;
  }
  contents.resize(filled);
  return key.has_contents(contents);
}

class Collector {
public:
  Collector(std::filesystem::path root, const SigningKey* signing_key)
      : m_root(std::move(root)), m_signing_key(signing_key) {}

  Status visit(const std::shared_ptr<const DirectoryHandle>& handle,
               const std::filesystem::path& relative) {
    const std::filesystem::path dir = m_root / relative;
    for (const std::string& name : OMBREL_TRY(sorted_names(*handle, dir))) {
      const std::filesystem::path entry_relative = relative / name;
      const std::filesystem::path path = m_root / entry_relative;
      const FileMetadata status =
          OMBREL_TRY_CONTEXT(handle->entry_metadata(name), "stat " + display_path(path));
      // Left-out paths are recorded and not descended into, so nothing below a skipped directory
      // is listed or checked.
      if (const std::string_view reason = unpublished_reason(entry_relative, status.type);
          !reason.empty()) {
        std::string key = entry_relative.generic_string();
        if (status.type == FileType::directory) {
          // A trailing slash marks a skipped directory in its key.
          key += '/';
        }
        m_tree.skipped.push_back(SkippedPath{.key = std::move(key), .reason = std::string(reason)});
        continue;
      }
      // Names are checked only for paths that would be published.
      if (!is_valid_utf8(name)) {
        refuse(path, "has a name that is not valid UTF-8");
        continue;
      }
      if (const std::string problem = unholdable_name_problem(name, status.type);
          !problem.empty()) {
        refuse(path, problem);
        continue;
      }
      switch (status.type) {
      case FileType::directory: {
        // Shared, so every SourceFile below keeps this directory open for open_listed.
        auto inner = std::make_shared<const DirectoryHandle>(
            OMBREL_TRY_CONTEXT(handle->open_directory(name), "open " + display_path(path)));
        OMBREL_TRY(visit(inner, entry_relative));
        break;
      }
      case FileType::regular:
        if (m_signing_key != nullptr &&
            OMBREL_TRY_CONTEXT(is_signing_key(*m_signing_key, *handle, name, status),
                               "read " + display_path(path))) {
          refuse(path, "is the signing key; releasing it would publish the private key");
          break;
        }
        // Only the owner execute bit decides whether the file is executable.
        m_tree.files.push_back(SourceFile{.key = entry_relative.generic_string(),
                                          .path = path,
                                          .directory = handle,
                                          .name = name,
                                          .size = status.size,
                                          .executable = (status.permissions & S_IXUSR) != 0,
                                          .device = status.device,
                                          .inode = status.inode,
                                          .stamp = stamp_of(status)});
        break;
      case FileType::symlink:
        refuse(path, "is a symbolic link; a release holds only regular files");
        break;
      case FileType::other:
        refuse(path,
               "is neither a regular file nor a directory; a release holds only regular files");
        break;
      }
    }
    return {};
  }

  // Every refused path at once, one line each, so one look at the tree
  // finds them all.
  Result<SourceTree> take() && {
    // Any refusal fails the whole walk, even though the files were collected.
    if (!m_refused.empty()) {
      std::string message;
      for (const std::string& line : m_refused) {
        // Lines are joined by newlines, with none at the end.
        message += (message.empty() ? "" : "\n") + line;
      }
      return fail(message);
    }
    return std::move(m_tree);
  }

private:
  void refuse(const std::filesystem::path& path, std::string_view problem) {
    m_refused.push_back(display_path(path) + " " + std::string(problem));
  }

  std::filesystem::path m_root;
  const SigningKey* m_signing_key;
  SourceTree m_tree;
  std::vector<std::string> m_refused;
};

} // namespace

Result<SourceTree> collect_source_files(const std::filesystem::path& root,
                                        const SigningKey* signing_key) {
  const FileMetadata status = OMBREL_TRY_CONTEXT(path_metadata(root), "stat " + display_path(root));
  if (status.type != FileType::directory) {
    return fail("source " + display_path(root) + " is not a directory");
  }
  auto handle = std::make_shared<const DirectoryHandle>(
      OMBREL_TRY_CONTEXT(DirectoryHandle::open(root), "open " + display_path(root)));
  Collector collector(root, signing_key);
  // An empty relative path stands for the root itself.
  OMBREL_TRY(collector.visit(handle, {}));
  return std::move(collector).take();
}

Result<UniqueFd> open_listed(const SourceFile& file) {
  const auto replaced = [&] {
    return fail(display_path(file.path) + " was replaced while the release was being made; a "
                                          "release holds only the regular files it listed");
  };
  auto fd = file.directory->open_file(file.name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (!fd) {
    // With O_NOFOLLOW, a name that is now a symbolic link gives ELOOP; that is reported as a
    // replacement, not as a plain open failure.
    if (fd.error().os_error_number() == ELOOP) {
      return replaced();
    }
    return fail(std::move(fd).error().context("open " + display_path(file.path)));
  }
  const FileMetadata status =
      OMBREL_TRY_CONTEXT(fd_metadata(*fd), "stat " + display_path(file.path));
  // Comparing device and inode with the listing catches a different regular file moved in under
  // the same name.
  if (status.type != FileType::regular || status.device != file.device ||
      status.inode != file.inode) {
    return replaced();
  }
  return std::move(*fd);
}

} // namespace ombrel::publish
