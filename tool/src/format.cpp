#include <ombrel/tool/format.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace ombrel::tool {
namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 character at `at`, or 0 when the bytes
// there make none (a stray continuation byte, a cut or overlong sequence, a
// surrogate, past U+10FFFF).
std::size_t character_length(std::string_view text, std::size_t at) {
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
    if (!is_continuation(byte(offset))) {
      return 0;
    }
  }
  return length;
}

std::string with_one_decimal(double value, std::string_view unit) {
  std::array<char, 64> buffer{};
  const int length = std::snprintf(buffer.data(), buffer.size(), "%.1f ", value);
  return std::string(buffer.data(), static_cast<std::size_t>(length)) + std::string(unit);
}

} // namespace

std::string format_bytes(std::uint64_t bytes) {
  constexpr std::array<std::string_view, 6> k_units = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  if (bytes < 1024) {
    return std::to_string(bytes) + " B";
  }
  auto value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Rounded to one decimal, 1023.96 KiB would read "1024.0 KiB".
  while (value >= 1023.95 && unit + 1 < k_units.size()) {
    value /= 1024.0;
    ++unit;
  }
  return with_one_decimal(value, k_units[unit]);
}

std::string format_rate(double bytes_per_second) {
  const double clamped = std::clamp(bytes_per_second, 0.0, 1.8e19);
  return format_bytes(static_cast<std::uint64_t>(clamped)) + "/s";
}

std::string format_duration(std::chrono::seconds duration) {
  constexpr long long k_most = 99LL * 3600 + 59 * 60 + 59;
  const long long total = std::clamp<long long>(duration.count(), 0, k_most);
  const long long hours = total / 3600;
  const long long minutes = total / 60 % 60;
  const long long seconds = total % 60;
  std::array<char, 32> buffer{};
  const int length =
      hours > 0 ? std::snprintf(buffer.data(), buffer.size(), "%lld:%02lld:%02lld", hours, minutes,
                                seconds)
                : std::snprintf(buffer.data(), buffer.size(), "%lld:%02lld", minutes, seconds);
  return {buffer.data(), static_cast<std::size_t>(length)};
}

unsigned percent_of(std::uint64_t done, std::uint64_t total) {
  if (total == 0 || done >= total) {
    return 100;
  }
  // Long double keeps 64 bits of mantissa, so huge totals do not overflow.
  const auto exact = static_cast<long double>(done) * 100.0L / static_cast<long double>(total);
  return std::min(99U, static_cast<unsigned>(std::floor(exact)));
}

std::string terminal_safe(std::string_view text, LineBreaks breaks) {
  std::string safe;
  safe.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n' && breaks == LineBreaks::kept) {
      safe += '\n';
    } else if (byte < 0x20 || byte == 0x7F) {
      safe += '?';
    } else if (const std::size_t length = character_length(text, i); length == 0) {
      // A byte of no character: an eight-bit terminal reads 0x80 to 0x9F as
      // escapes of their own.
      safe += '?';
    } else if (byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080 to U+009F: terminals read some of these as escape sequences.
      safe += '?';
      ++i;
    } else {
      safe.append(text.substr(i, length));
      i += length - 1;
    }
  }
  return safe;
}

std::size_t display_width(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return !is_continuation(static_cast<unsigned char>(c));
  }));
}

std::string keep_end(std::string_view text, std::size_t width) {
  constexpr std::string_view k_ellipsis = "...";
  if (display_width(text) <= width) {
    return std::string(text);
  }
  if (width <= k_ellipsis.size()) {
    return std::string(k_ellipsis.substr(0, width));
  }
  std::size_t keep = width - k_ellipsis.size();
  std::size_t start = text.size();
  while (start > 0 && keep > 0) {
    --start;
    if (!is_continuation(static_cast<unsigned char>(text[start]))) {
      --keep;
    }
  }
  return std::string(k_ellipsis) + std::string(text.substr(start));
}

} // namespace ombrel::tool
