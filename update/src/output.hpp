#pragma once

#include <ombrel/patcher/stdout.hpp>

#include <string>
#include <string_view>

namespace ombrel::update {

// `line` and "\n" in one write, so a reader never sees half a line.
[[nodiscard]] inline bool write_line(int fd, std::string_view line) {
  std::string whole(line);
  whole += '\n';
  return write_all(fd, whole);
}

} // namespace ombrel::update
