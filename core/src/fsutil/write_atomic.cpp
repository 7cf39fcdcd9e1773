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

AtomicFile::AtomicFile(std::filesystem::path path, std::filesystem::path temporary, UniqueFd fd)
    : m_path(std::move(path)), m_temporary(std::move(temporary)), m_fd(std::move(fd)) {}

Result<AtomicFile> AtomicFile::create(const std::filesystem::path& path) {
  OMBREL_TRY(ensure_parent(path));
  std::filesystem::path temporary = temporary_path_for(path);
  // Never through a link: one planted under the temporary name would have
  // the contents written into whatever it leads to; nor into a file that
  // shares its contents with another name.
  UniqueFd fd =
      OMBREL_TRY_CONTEXT(open_unshared(temporary, O_WRONLY | O_CREAT | O_NOFOLLOW, /*empty=*/true),
                         "create " + display_path(temporary));
  return AtomicFile(path, std::move(temporary), std::move(fd));
}

Status AtomicFile::write(std::span<const std::byte> bytes) {
  OMBREL_TRY_CONTEXT(write_all(m_fd, bytes), "write " + display_path(m_temporary));
  return {};
}

Status AtomicFile::commit() && {
  OMBREL_TRY_CONTEXT(full_sync(m_fd), "sync " + display_path(m_temporary));
  m_fd.reset();
  OMBREL_TRY_CONTEXT(rename_path(m_temporary, m_path), "replace " + display_path(m_path));
  return {};
}

} // namespace ombrel
