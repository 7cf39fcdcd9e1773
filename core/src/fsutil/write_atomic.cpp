#include <ombrel/core/fsutil.hpp>
#include <ombrel/core/posix_file.hpp>
#include <ombrel/core/posix_path.hpp>
#include <ombrel/core/utf8.hpp>

#include <fcntl.h>

#include <string>

namespace ombrel {
namespace {

// "state.json" -> "state.json.tmp", "config" -> "config.write.tmp". The
// extension is what follows the name's last dot unless that dot opens the
// name (".settings" has none); one that is not valid UTF-8 is dropped.
std::filesystem::path temporary_path_for(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  const std::size_t dot = name.rfind('.');
  const bool has_extension = dot != std::string::npos && dot != 0;
  const std::string_view extension =
      has_extension ? std::string_view(name).substr(dot + 1) : std::string_view();
  const std::string stem = has_extension ? name.substr(0, dot) : name;
  const std::string temporary_extension =
      has_extension && is_valid_utf8(extension) ? std::string(extension) + ".tmp" : "write.tmp";
  return std::filesystem::path(path).replace_filename(stem + "." + temporary_extension);
}

} // namespace

Status ensure_parent(const std::filesystem::path& path) {
  const std::filesystem::path parent = parent_directory(path);
  if (parent.empty()) {
    return {};
  }
  OMBREL_TRY_CONTEXT(create_directory_chain(parent), "create " + display_path(parent));
  return {};
}

Status write_atomic(const std::filesystem::path& path, std::span<const std::byte> contents) {
  AtomicFile file = OMBREL_TRY(AtomicFile::create(path));
  OMBREL_TRY(file.write(contents));
  return std::move(file).commit();
}

AtomicFile::AtomicFile(DirectoryHandle dir, std::filesystem::path path,
                       std::filesystem::path temporary, UniqueFd fd)
    : m_dir(std::move(dir)), m_path(std::move(path)), m_temporary(std::move(temporary)),
      m_fd(std::move(fd)) {}

Result<AtomicFile> AtomicFile::create(const std::filesystem::path& path) {
  OMBREL_TRY(ensure_parent(path));
  const std::filesystem::path parent = parent_directory(path);
  const DirectoryHandle dir =
      OMBREL_TRY_CONTEXT(DirectoryHandle::open(parent.empty() ? "." : parent),
                         "create " + display_path(temporary_path_for(path)));
  return create_in(dir, path);
}

// Only a file this call made is written. Opening what another process left
// under the temporary name could wait forever (a FIFO), write through a link,
// or write into a file that shares its contents with another name; it is
// removed instead, and the exclusive create refuses anything put there since.
Result<AtomicFile> AtomicFile::create_in(const DirectoryHandle& dir,
                                         const std::filesystem::path& path) {
  std::filesystem::path temporary = temporary_path_for(path);
  const std::string context = "create " + display_path(temporary);
  const std::string name = temporary.filename().native();
  OMBREL_TRY_CONTEXT(dir.remove_file_if_present(name), context);
  UniqueFd fd =
      OMBREL_TRY_CONTEXT(dir.open_file(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW), context);
  DirectoryHandle held = OMBREL_TRY_CONTEXT(dir.duplicate(), context);
  return AtomicFile(std::move(held), path, std::move(temporary), std::move(fd));
}

Status AtomicFile::write(std::span<const std::byte> bytes) {
  OMBREL_TRY_CONTEXT(write_all(m_fd, bytes), "write " + display_path(m_temporary));
  return {};
}

Status AtomicFile::commit() && {
  OMBREL_TRY_CONTEXT(full_sync(m_fd), "sync " + display_path(m_temporary));
  m_fd.reset();
  OMBREL_TRY_CONTEXT(
      m_dir.rename_entry(m_temporary.filename().native(), m_path.filename().native()),
      "replace " + display_path(m_path));
  return {};
}

} // namespace ombrel
