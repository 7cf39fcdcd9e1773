#pragma once

#include <cstddef>
#include <string_view>

namespace ombrel::tool {

// The length of the well-formed UTF-8 character at `at`, or 0 when the bytes
// there make none (a stray continuation byte, a cut or overlong sequence, a
// surrogate, past U+10FFFF).
inline std::size_t character_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t offset) {
    return at + offset < text.size() ? static_cast<unsigned char>(text[at + offset]) : 0;
  };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    return 1;
  }
  // The second byte's range depends on the lead; the rest are plain
  // continuation bytes.
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (byte(1) < low || byte(1) > high) {
    return 0;
  }
  for (std::size_t offset = 2; offset < length; ++offset) {
    if ((byte(offset) & 0xC0) != 0x80) {
      return 0;
    }
  }
  return length;
}

// The code point of the well-formed character of `length` bytes at `at`.
inline char32_t decode_character(std::string_view text, std::size_t at, std::size_t length) {
  static constexpr unsigned char k_lead_bits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t code = static_cast<unsigned char>(text[at]) & k_lead_bits[length];
  for (std::size_t offset = 1; offset < length; ++offset) {
    code = (code << 6) | (static_cast<unsigned char>(text[at + offset]) & 0x3F);
  }
  return code;
}

} // namespace ombrel::tool
