#include <ombrel/patcher/part_name.hpp>

#include <ombrel/core/fsutil.hpp>
#include <ombrel/core/utf8.hpp>

namespace ombrel {
namespace {

constexpr std::size_t k_prefix_length = 12;

} // namespace

// Trailing separators and "." pieces name nothing; ".." or the root is no
// file name.
Result<std::string> part_file_name(const std::filesystem::path& target, std::string_view sha256) {
  const std::string name = final_name(target).native();
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) {
    return fail("target path has no utf-8 file name");
  }
  if (sha256.size() < k_prefix_length) {
    return fail("sha256 is unexpectedly short");
  }
  return name + "." + std::string(sha256.substr(0, k_prefix_length)) + ".part";
}

} // namespace ombrel
