/*
 * Checks for a nonempty regular part file next to a manifest entry in the install folder, with the
 * file name built from the entry's path and digest by part_file_name.
 */
#include "part_file.hpp"

#include <ombrel/patcher/part_name.hpp>

#include <filesystem>
#include <system_error>

namespace ombrel::update {

bool part_file_remains(const std::string& install, std::string_view path, std::string_view sha256) {
  if (path.empty()) {
    return false;
  }
  std::filesystem::path part = std::filesystem::path(install) / std::filesystem::path(path);
  const Result<std::string> name = part_file_name(part, sha256);
  if (!name) {
    return false;
  }
  part.replace_filename(*name);
  std::error_code error;
  // symlink_status does not follow links, so a symbolic link in the part file's place does not
  // count.
  const auto status = std::filesystem::symlink_status(part, error);
  if (error || !std::filesystem::is_regular_file(status)) {
    return false;
  }
  const auto size = std::filesystem::file_size(part, error);
  return !error && size > 0;
}

} // namespace ombrel::update
