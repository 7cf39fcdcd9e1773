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

// Whatever stands at the target's name goes, a link itself rather than what
// it leads to. A name written with a trailing "/" names a directory: only
// one found there is something to remove (and cannot be removed as a file).
Status clear_target(const FileSlot& slot) {
  if (slot.name.ends_with('/')) {
    return slot.dir->entry_target_metadata(slot.name) ? slot.dir->remove_file(slot.name) : Status();
  }
  OMBREL_TRY(slot.dir->remove_file_if_present(slot.name));
  return {};
}

} // namespace

Status replace_with_part_file(const FileSlot& slot, const FileMetadata& checked) {
  OMBREL_TRY_CONTEXT(clear_target(slot), "remove " + display_path(slot.target));
  const std::string context =
      "replace " + display_path(slot.target) + " with " + display_path(slot.part);
  OMBREL_TRY_CONTEXT(slot.dir->rename_entry(slot.part_name, slot.name), context);
  const FileMetadata placed = OMBREL_TRY_CONTEXT(slot.dir->entry_metadata(slot.name), context);
  if (placed.device != checked.device || placed.inode != checked.inode) {
    Status removed = slot.dir->remove_file(slot.name);
    if (!removed) {
      return fail(Error(context, Error("another file took the place of the checked part file and "
                                       "stays there",
                                       std::move(removed).error().context(
                                           "remove " + display_path(slot.target)))));
    }
    return fail(Error(context, Error("another file took the place of the checked part file; it "
                                     "was removed")));
  }
  return {};
}

Status apply_executable_flag(const std::filesystem::path& target, bool executable) {
  const FileMetadata status = OMBREL_TRY(path_metadata(target));
  return set_permissions(target, with_execute_bits(status.permissions, executable));
}

Status apply_executable_flag(const UniqueFd& file, bool executable, const FileMetadata& status) {
  return set_fd_permissions(file, with_execute_bits(status.permissions, executable));
}

} // namespace ombrel
