#include <ombrel/tool/command_line.hpp>

#include <ombrel/core/utf8.hpp>

#include <algorithm>

namespace ombrel::tool {

std::string program_name(const char* program_path, std::string_view fallback) {
  if (program_path == nullptr) {
    return std::string(fallback);
  }
  // The last component that names something: separators and "." components
  // do not count, and a path ending in ".." names no file.
  const std::string_view path(program_path);
  std::string_view last;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") {
      last = component;
    }
    start = end + 1;
  }
  if (last.empty() || last == ".." || !is_valid_utf8(last)) {
    return std::string(fallback);
  }
  return std::string(last);
}

} // namespace ombrel::tool
