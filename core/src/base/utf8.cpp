/*
 * Every function here walks the bytes through one scanner, sequence_length: validation stops at
 * the first bad sequence, while the lossy copy and the code-point list put one U+FFFD for each
 * maximal invalid prefix and resume after it, so both count replacements alike.
 */
#include <ombrel/core/utf8.hpp>

#include <cstddef>
#include <cstdint>

namespace ombrel {
namespace {

// Length of the valid sequence starting at `i`, or 0 with `bad` set to the
// length of the maximal prefix that could have started a valid sequence
// (at least 1), following the Unicode "maximal subpart" substitution rule.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t lead = byte(i);
  bad = 1;
  if (lead < 0x80) {
    return 1;
  }
  std::size_t need = 0;
  // Only the second byte's range varies: E0 and F0 raise it against overlong forms, ED lowers it
  // against surrogates, and F4 lowers it against code points above U+10FFFF.
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) {
      lo = 0xA0;
    } else if (lead == 0xED) {
      hi = 0x9F;
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) {
      lo = 0x90;
    } else if (lead == 0xF4) {
      hi = 0x8F;
    }
  } else {
    // Continuation bytes, C0, C1 and F5 to FF cannot start any sequence, so exactly one byte is
    // replaced.
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // A sequence cut off by the end makes its k available bytes one bad prefix: E2 82 as the last
    // two bytes gives bad 2.
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    const std::uint8_t b = byte(i + k);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

} // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  std::size_t i = 0;
  std::size_t bad = 0;
  while (i < bytes.size()) {
    const std::size_t n = sequence_length(bytes, i, bad);
    if (n == 0) {
      return false;
    }
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  std::size_t bad = 0;
  while (i < bytes.size()) {
    const std::size_t n = sequence_length(bytes, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::u32string code_points(std::string_view bytes) {
  std::u32string points;
  std::size_t i = 0;
  std::size_t bad = 0;
  while (i < bytes.size()) {
    const std::size_t n = sequence_length(bytes, i, bad);
    if (n == 0) {
      points.push_back(U'\uFFFD');
      i += bad;
      continue;
    }
    const auto lead = static_cast<std::uint8_t>(bytes[i]);
    // The lead keeps 7-n payload bits: 0x7F>>2 is 0x1F for a two-byte lead, so C3 A9 gives 0x03<<6
    // | 0x29, which is U+00E9.
    char32_t point = n == 1 ? lead : lead & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      point = (point << 6) | (static_cast<std::uint8_t>(bytes[i + k]) & 0x3F);
    }
    points.push_back(point);
    i += n;
  }
  return points;
}

std::string display_path(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

} // namespace ombrel
