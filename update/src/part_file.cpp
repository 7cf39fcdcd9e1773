#include "part_file.hpp"

#include <filesystem>
#include <system_error>

namespace ombrel::update {
namespace {

// As the patcher names it beside the file: "{file name}.{first 12 digest
// characters}.part".
constexpr std::size_t k_digest_prefix = 12;

} // namespace

bool part_file_remains(const std::string& install, std::string_view path, std::string_view sha256) {
  if (path.empty() || sha256.size() < k_digest_prefix) {
    return false;
  }
  std::filesystem::path part = std::filesystem::path(install) / std::filesystem::path(path);
  part.replace_filename(part.filename().native() + "." +
                        std::string(sha256.substr(0, k_digest_prefix)) + ".part");
  std::error_code error;
  const auto status = std::filesystem::symlink_status(part, error);
  if (error || !std::filesystem::is_regular_file(status)) {
    return false;
  }
  const auto size = std::filesystem::file_size(part, error);
  return !error && size > 0;
}

} // namespace ombrel::update
