/*
 * Turns byte counts, rates, durations and progress into status-line text, and masks control
 * characters. Each function is pure; snprintf gives the fixed decimals, and character_length is
 * used to step through UTF-8.
 */
#include <ombrel/tool/format.hpp>

#include "utf8_character.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace ombrel::tool {
namespace {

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
  // Example: 1536 bytes gives 1.5 and stays in KiB as "1.5 KiB". 1048525 bytes gives about
  // 1023.95, which is divided once more and printed "1.0 MiB".
  std::size_t unit = 0;
  // Rounded to one decimal, 1023.96 KiB would read "1024.0 KiB".
  while (value >= 1023.95 && unit + 1 < k_units.size()) {
    value /= 1024.0;
    ++unit;
  }
  return with_one_decimal(value, k_units[unit]);
}

std::string format_rate(double bytes_per_second) {
  // Negative rates show as "0 B/s". The upper bound stays below 2^64, so the value fits uint64_t.
  const double clamped = std::clamp(bytes_per_second, 0.0, 1.8e19);
  return format_bytes(static_cast<std::uint64_t>(clamped)) + "/s";
}

std::string format_duration(std::chrono::seconds duration) {
  // 359999 seconds. Negative durations show as "0:00".
  constexpr long long k_most = 99LL * 3600 + 59 * 60 + 59;
  const long long total = std::clamp<long long>(duration.count(), 0, k_most);
  const long long hours = total / 3600;
  // Example: 3723 seconds gives 1 hour, 62 % 60 = 2 minutes and 3 seconds, printed "1:02:03".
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
  // Capped at 99, so only done >= total (handled above) reads 100, even when a near-equal ratio
  // would floor to 100.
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
      // Skips the second byte of the two-byte sequence, which the loop's increment would otherwise
      // land on.
      ++i;
    } else {
      safe.append(text.substr(i, length));
      // Steps over the rest of a multi-byte character; the loop's own increment then moves past
      // its last byte.
      i += length - 1;
    }
  }
  return safe;
}

} // namespace ombrel::tool
