#include <ombrel/tool/redrawn_line.hpp>

#include <ombrel/tool/format.hpp>

#include <algorithm>

namespace ombrel::tool {

std::size_t visible_width(std::string_view text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b') {
      i = text.find('m', i);
      if (i == std::string_view::npos) {
        break;
      }
      continue;
    }
    plain += text[i];
  }
  return display_width(plain);
}

std::string RedrawnLine::frame(std::string_view text) {
  const std::size_t shown = visible_width(text);
  std::string frame = "\r" + std::string(text);
  if (shown < m_width) {
    frame.append(m_width - shown, ' ');
  }
  // Even an empty frame counts as drawn, so that it is wiped like any other.
  m_width = std::max(shown, std::size_t{1});
  return frame;
}

std::string RedrawnLine::wipe() {
  if (m_width == 0) {
    return {};
  }
  std::string blank = "\r" + std::string(m_width, ' ') + "\r";
  m_width = 0;
  return blank;
}

} // namespace ombrel::tool
