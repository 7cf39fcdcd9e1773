#include <ombrel/patcher/replace.hpp>

#include <ombrel/core/fsutil.hpp>
#include <ombrel/core/posix_path.hpp>
#include <ombrel/core/utf8.hpp>

namespace ombrel {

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
  return apply_executable_flag(target, executable, OMBREL_TRY(path_status(target)));
}

Status apply_executable_flag(const std::filesystem::path& target, bool executable,
                             const FileStatus& status) {
  constexpr mode_t k_execute_bits = 0111;
  const mode_t permissions =
      (status.permissions & ~k_execute_bits) | (executable ? k_execute_bits : 0);
  return set_permissions(target, permissions);
}

} // namespace ombrel
