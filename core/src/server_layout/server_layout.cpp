/*
 * Builds the server-side relative paths of channel manifests, blobs, chunk indexes and per-channel
 * release history by joining a directory constant and a name with "/". Only history file names,
 * which come from version text, are escaped.
 */
#include <ombrel/core/server_layout.hpp>

namespace ombrel::server_layout {
namespace {

std::string joined(std::string_view dir, std::string_view name) {
  std::string path(dir);
  path += '/';
  path += name;
  return path;
}

std::string history_file_name(std::string_view version) {
  static constexpr char k_hex[] = "0123456789ABCDEF";
  std::string name;
  for (const char c : version) {
    const auto byte = static_cast<unsigned char>(c);
    // Control bytes, DEL, both slashes and "%" itself become "%" plus two upper-case hex digits.
    // So "1/2" yields "1%2F2", and a literal "%2F" yields "%252F", keeping names distinct. Bytes
    // 0x80 and above pass unchanged.
    if (byte < 0x20 || byte == 0x7F || c == '/' || c == '%' || c == '\\') {
      name += '%';
      name += k_hex[byte >> 4];
      name += k_hex[byte & 0xF];
    } else {
      name += c;
    }
  }
  return name + std::string(k_manifest_suffix);
}

} // namespace

std::string channel_manifest_path(std::string_view channel) {
  return joined(k_channels_dir, std::string(channel) + std::string(k_manifest_suffix));
}

std::string blob_path(std::string_view sha256) { return joined(k_blobs_dir, sha256); }

std::string chunk_index_path(std::string_view sha256) {
  return joined(k_blobs_dir, std::string(sha256) + std::string(k_chunk_index_suffix));
}

std::string history_dir_path(std::string_view channel) { return joined(k_releases_dir, channel); }

std::string history_manifest_path(std::string_view channel, std::string_view version) {
  return joined(history_dir_path(channel), history_file_name(version));
}

} // namespace ombrel::server_layout
