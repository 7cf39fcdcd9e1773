/*
 * Remembers, by native path text, each parent directory already ensured, so later files under it
 * cost no filesystem calls; a failure is not remembered, and the next call tries again.
 */
#include <ombrel/patcher/known_directories.hpp>

#include <ombrel/core/fsutil.hpp>

namespace ombrel {

Status KnownDirectories::ensure_parent(const std::filesystem::path& path) {
  std::string parent = parent_directory(path).native();
  if (m_known.contains(parent)) {
    return {};
  }
  OMBREL_TRY(ombrel::ensure_parent(path));
  m_known.insert(std::move(parent));
  return {};
}

} // namespace ombrel
