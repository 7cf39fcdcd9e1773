/*
 * Syncs a directory and each directory between it and OUT, OUT included, so that new entries in
 * them survive a crash.
 */
#include <ombrel/publisher/durable.hpp>

#include <ombrel/core/posix_file.hpp>
#include <ombrel/core/utf8.hpp>

#include <fcntl.h>

namespace ombrel::publish {
namespace {

Status sync_directory(const std::filesystem::path& dir) {
  const UniqueFd fd = OMBREL_TRY_CONTEXT(open_fd(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW),
                                         "open " + display_path(dir));
  OMBREL_TRY_CONTEXT(full_sync(fd), "sync " + display_path(dir));
  return {};
}

} // namespace

// With out = /o and dir = /o/a/b the relative path is a/b: /o/a/b and /o/a are synced, then /o.
// With dir = out the relative path is ".", so only OUT is synced.
Status make_directory_durable(const std::filesystem::path& out, const std::filesystem::path& dir) {
  const std::filesystem::path relative = dir.lexically_relative(out);
  std::filesystem::path current = dir;
  for (auto part = relative.begin(); part != relative.end() && *part != "."; ++part) {
    OMBREL_TRY(sync_directory(current));
    current = current.parent_path();
  }
  return sync_directory(out);
}

} // namespace ombrel::publish
