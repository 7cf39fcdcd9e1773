#include <ombrel/core/manifest.hpp>
#include <ombrel/core/utf8.hpp>

#include <algorithm>
#include <cstdint>
#include <string>

namespace ombrel {
namespace {

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// True when the text is empty once Unicode white space is trimmed from both
// ends, i.e. when every character is white space. Text that is not valid
// UTF-8 (possible only in a record built in code) is never blank: a stray
// byte such as 0x85 or an overlong space must not pass for white space.
bool is_blank(std::string_view text) {
  if (!is_valid_utf8(text)) {
    return false;
  }
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    std::size_t length = 1;
    std::uint32_t c = lead;
    if (lead >= 0xF0) {
      length = 4;
      c = lead & 0x07U;
    } else if (lead >= 0xE0) {
      length = 3;
      c = lead & 0x0FU;
    } else if (lead >= 0xC0) {
      length = 2;
      c = lead & 0x1FU;
    }
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      c = (c << 6U) | (static_cast<std::uint8_t>(text[i + k]) & 0x3FU);
    }
    if (!is_white_space(c)) {
      return false;
    }
    i += length;
  }
  return true;
}

bool is_hex_digest(std::string_view digest) {
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

} // namespace

Status validate_relative_path(std::string_view path) {
  if (path.empty()) {
    return fail("empty relative path");
  }
  if (path.front() == '/') {
    return fail("absolute paths are not allowed: " + std::string(path));
  }
  const auto unsafe = [&] { return fail("unsafe path component in " + std::string(path)); };
  // The system reads a path only up to its first NUL, so such a key would
  // name another file, one the manifest may not even list.
  if (path.find('\0') != std::string_view::npos) {
    return unsafe();
  }
  // A leading "." piece survives splitting, so "./a" and "." are refused
  // along with ".." anywhere; "." elsewhere and empty pieces are harmless.
  std::size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find('/', start), path.size());
    const std::string_view piece = path.substr(start, end - start);
    if (piece == ".." || (piece == "." && first)) {
      return unsafe();
    }
    first = false;
    start = end + 1;
  }
  return {};
}

Status Manifest::validate() const {
  if (schema != 1) {
    return fail("unsupported manifest schema " + std::to_string(schema) + "; expected 1");
  }
  if (is_blank(app_id)) {
    return fail("manifest app_id is empty");
  }
  if (is_blank(channel)) {
    return fail("manifest channel is empty");
  }
  for (const auto& [path, file] : files) {
    OMBREL_TRY(validate_relative_path(path));
    if (!is_hex_digest(file.sha256)) {
      return fail("file " + path + " has invalid sha256 " + file.sha256);
    }
  }
  return {};
}

} // namespace ombrel
