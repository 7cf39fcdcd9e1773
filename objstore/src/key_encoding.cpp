/*
 * Percent-encodes text for store addresses byte by byte, with one encoder shared by keys and query
 * values that differ only in keeping "/".
 */
#include <ombrel/objstore/key_encoding.hpp>

namespace ombrel::objstore {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Each byte outside the unreserved set becomes "%" and two upper-case hex digits: "+" (0x2B) gives
// "%2B", and the two UTF-8 bytes of "é" give "%C3%A9".
std::string encode(std::string_view text, bool keep_slash) {
  static constexpr std::string_view k_hex = "0123456789ABCDEF";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_unreserved(byte) || (keep_slash && c == '/')) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += k_hex[byte >> 4];
      encoded += k_hex[byte & 0x0f];
    }
  }
  return encoded;
}

} // namespace

std::string encode_key(std::string_view key) { return encode(key, true); }

std::string encode_query_value(std::string_view value) { return encode(value, false); }

} // namespace ombrel::objstore
