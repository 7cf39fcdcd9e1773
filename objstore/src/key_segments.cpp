/*
 * Splits a path at each "/" and stops at the first bad segment.
 */
#include <ombrel/objstore/key_segments.hpp>

namespace ombrel::objstore {

bool has_dot_or_empty_segment(std::string_view path) {
  while (true) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    // "a/b" is clean; "", "a//b", "a/" and "./a" all hold an empty or dot segment.
    if (segment.empty() || segment == "." || segment == "..") {
      return true;
    }
    if (slash == std::string_view::npos) {
      return false;
    }
    path.remove_prefix(slash + 1);
  }
}

} // namespace ombrel::objstore
