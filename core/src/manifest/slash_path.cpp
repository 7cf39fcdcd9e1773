#include <ombrel/core/manifest.hpp>
#include <ombrel/core/utf8.hpp>

namespace ombrel {

std::string slash_path(const std::filesystem::path& path) {
  std::string out;
  bool first = true;
  for (const std::filesystem::path& component : path) {
    const std::string& name = component.native();
    // The platform's component split keeps empty names for a trailing
    // separator and "." pieces after the first; neither names anything.
    if (name.empty() || (name == "." && !first)) {
      continue;
    }
    if (!first) {
      out.push_back('/');
    }
    out += utf8_lossy(name);
    first = false;
  }
  return out;
}

} // namespace ombrel
