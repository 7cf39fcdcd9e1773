#include "part_file.hpp"

#include <ombrel/core/fsutil.hpp>
#include <ombrel/core/posix_file.hpp>
#include <ombrel/core/utf8.hpp>

#include <fcntl.h>

#include <string>
#include <utility>

namespace ombrel {

PartFile::PartFile(std::filesystem::path path, UniqueFd fd, std::uint64_t on_disk)
    : m_path(std::move(path)), m_fd(std::move(fd)), m_on_disk(on_disk) {}

// Never through a link, even one planted after the part was looked at. The
// part was looked at before its request, and while the server answered
// another process may have put something at its path. Where there was
// nothing, the exclusive create refuses whatever is there now, at no extra
// cost for the usual fresh download. An existing part may have been given a
// second name meanwhile: then it is another file's contents too, so it is
// neither emptied nor continued.
Result<PartFile> PartFile::open(const DirectoryHandle& dir, const std::string& name,
                                std::filesystem::path path, Mode mode, std::uint64_t on_disk) {
  const std::string context = "open " + display_path(path);
  if (mode == Mode::create) {
    UniqueFd fd =
        OMBREL_TRY_CONTEXT(dir.open_file(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW), context);
    return PartFile(std::move(path), std::move(fd), 0);
  }
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | (mode == Mode::append ? O_APPEND : 0);
  UniqueFd fd = OMBREL_TRY_CONTEXT(
      open_unshared(dir, name, flags, mode == Mode::restart ? Emptying::empty : Emptying::keep),
      context);
  return PartFile(std::move(path), std::move(fd), mode == Mode::append ? on_disk : 0);
}

Status PartFile::append(std::span<const std::byte> bytes) {
  OMBREL_TRY_CONTEXT(write_all(m_fd, bytes), "write " + display_path(m_path));
  m_on_disk += bytes.size();
  m_received += bytes.size();
  return {};
}

Status PartFile::sync() {
  OMBREL_TRY_CONTEXT(data_sync(m_fd), "sync " + display_path(m_path));
  return {};
}

Result<std::uint64_t> PartFile::length() const {
  return OMBREL_TRY_CONTEXT(fd_metadata(m_fd), "stat " + display_path(m_path)).size;
}

} // namespace ombrel
