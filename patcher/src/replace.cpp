#include <ombrel/patcher/replace.hpp>

#include <ombrel/core/fsutil.hpp>
#include <ombrel/core/posix_file.hpp>
#include <ombrel/core/posix_path.hpp>
#include <ombrel/core/utf8.hpp>

namespace ombrel {
namespace {

// The bits are written even when they do not change.
mode_t with_execute_bits(mode_t permissions, bool executable) {
  constexpr mode_t k_execute_bits = 0111;
  return (permissions & ~k_execute_bits) | (executable ? k_execute_bits : 0);
}

} // namespace

Status replace_with_part_file(const std::filesystem::path& part,
                              const std::filesystem::path& target, KnownDirectories& directories) {
  OMBREL_TRY(directories.ensure_parent(target));
  // Whatever the target resolves to means something stands there; a link
  // that leads nowhere is left for the rename to replace.
  if (path_status(target)) {
    OMBREL_TRY_CONTEXT(remove_file(target), "remove " + display_path(target));
  }
  OMBREL_TRY_CONTEXT(rename_path(part, target),
                     "replace " + display_path(target) + " with " + display_path(part));
  return {};
}

Status apply_executable_flag(const std::filesystem::path& target, bool executable) {
  const FileStatus status = OMBREL_TRY(path_status(target));
  return set_permissions(target, with_execute_bits(status.permissions, executable));
}

Status apply_executable_flag(const UniqueFd& file, bool executable, const FileStatus& status) {
  return set_fd_permissions(file, with_execute_bits(status.permissions, executable));
}

} // namespace ombrel
