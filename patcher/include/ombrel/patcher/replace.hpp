#pragma once

#include <ombrel/core/directory_handle.hpp>
#include <ombrel/core/error.hpp>
#include <ombrel/core/posix_path.hpp>
#include <ombrel/core/unique_fd.hpp>

#include <filesystem>
#include <string>

namespace ombrel {

// A file of the install and its part file, in the directory that holds
// both, with their paths for messages.
struct FileSlot {
  const DirectoryHandle* dir = nullptr;
  std::string name;
  std::string part_name;
  std::filesystem::path target;
  std::filesystem::path part;
};

// Puts the verified part file, described by `checked`, in the target's place
// by a rename within its directory; whatever stood there (a link itself, not
// what it leads to) is removed first. A rename moves a name, not the file
// that was checked: when another file took the part's name meanwhile, that
// file is removed from the target's place again and the replacement fails.
[[nodiscard]] Status replace_with_part_file(const FileSlot& slot, const FileMetadata& checked);

// Sets all three execute bits when `executable`, clears them otherwise; every
// other permission bit stays. Follows symbolic links.
[[nodiscard]] Status apply_executable_flag(const std::filesystem::path& target, bool executable);
// The same for the file `file` holds open, described by `status`.
[[nodiscard]] Status apply_executable_flag(const UniqueFd& file, bool executable,
                                           const FileMetadata& status);

} // namespace ombrel
