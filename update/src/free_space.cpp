/*
 * Reports the bytes an unprivileged writer may still use, climbing from the path through its
 * parents until statvfs succeeds, so a path not yet created is measured on its nearest existing
 * ancestor.
 */
#include "free_space.hpp"

#include <sys/statvfs.h>

namespace ombrel::update {
std::optional<std::uint64_t> free_bytes_at(const std::filesystem::path& path) {
  std::filesystem::path probe = path.empty() ? std::filesystem::path(".") : path;
  for (int depth = 0; depth < 256; ++depth) {
    struct statvfs status {};
    if (::statvfs(probe.c_str(), &status) == 0) {
      return std::uint64_t{status.f_bavail} * status.f_frsize;
    }
    if (!probe.has_parent_path() || probe.parent_path() == probe) {
      return std::nullopt;
    }
    probe = probe.parent_path();
  }
  return std::nullopt;
}

} // namespace ombrel::update
