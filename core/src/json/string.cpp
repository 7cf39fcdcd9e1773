#include "string.hpp"

#include <ombrel/core/utf8.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

namespace ombrel::json::detail {
namespace {

constexpr std::string_view k_control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view k_invalid_escape = "invalid escape";
constexpr std::string_view k_lone_surrogate = "lone leading surrogate in hex escape";
constexpr std::string_view k_unexpected_end_of_escape = "unexpected end of hex escape";
constexpr std::string_view k_invalid_unicode = "invalid unicode code point";

// Bytes that end a plain run inside a string: the closing quote, a
// backslash, and the control characters that must be escaped.
constexpr std::array<bool, 256> k_stops = [] {
  std::array<bool, 256> stops{};
  for (std::size_t c = 0; c < 0x20; ++c) {
    stops[c] = true;
  }
  stops['"'] = true;
  stops['\\'] = true;
  return stops;
}();

std::optional<std::uint16_t> hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') {
    return static_cast<std::uint16_t>(c - '0');
  }
  if (c >= 'a' && c <= 'f') {
    return static_cast<std::uint16_t>(c - 'a' + 10);
  }
  if (c >= 'A' && c <= 'F') {
    return static_cast<std::uint16_t>(c - 'A' + 10);
  }
  return std::nullopt;
}

bool is_leading_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_trailing_surrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

void append_utf8(std::string& out, std::uint32_t code_point) {
  const auto byte = [&](std::uint32_t b) { out.push_back(static_cast<char>(b)); };
  if (code_point < 0x80) {
    byte(code_point);
  } else if (code_point < 0x800) {
    byte(0xC0U | (code_point >> 6U));
    byte(0x80U | (code_point & 0x3FU));
  } else if (code_point < 0x10000) {
    byte(0xE0U | (code_point >> 12U));
    byte(0x80U | ((code_point >> 6U) & 0x3FU));
    byte(0x80U | (code_point & 0x3FU));
  } else {
    byte(0xF0U | (code_point >> 18U));
    byte(0x80U | ((code_point >> 12U) & 0x3FU));
    byte(0x80U | ((code_point >> 6U) & 0x3FU));
    byte(0x80U | (code_point & 0x3FU));
  }
}

// The four digits after "\u", consumed together.
Result<std::uint16_t> hex_escape(Cursor& in) {
  if (in.remaining() < 4) {
    in.set_index(in.text().size());
    return in.consumed_error(k_eof_string);
  }
  const std::string_view digits = in.text().substr(in.index(), 4);
  in.advance(4);
  std::uint16_t unit = 0;
  for (const char c : digits) {
    const auto digit = hex_digit(static_cast<unsigned char>(c));
    if (!digit) {
      return in.consumed_error(k_invalid_escape);
    }
    unit = static_cast<std::uint16_t>((unit << 4U) | *digit);
  }
  return unit;
}

// Consumes `expected`, or the byte standing in its place before failing.
Status expect_in_pair(Cursor& in, unsigned char expected) {
  if (in.at_end()) {
    return in.consumed_error(k_eof_string);
  }
  const unsigned char c = in.peek();
  in.advance();
  if (c != expected) {
    return in.consumed_error(k_unexpected_end_of_escape);
  }
  return {};
}

// After "\u": one code unit, or a surrogate pair written as two escapes.
Status unicode_escape(Cursor& in, std::string& out) {
  const std::uint32_t unit = OMBREL_TRY(hex_escape(in));
  if (is_trailing_surrogate(unit)) {
    return in.consumed_error(k_lone_surrogate);
  }
  if (!is_leading_surrogate(unit)) {
    append_utf8(out, unit);
    return {};
  }
  OMBREL_TRY(expect_in_pair(in, '\\'));
  OMBREL_TRY(expect_in_pair(in, 'u'));
  const std::uint32_t trailing = OMBREL_TRY(hex_escape(in));
  if (!is_trailing_surrogate(trailing)) {
    return in.consumed_error(k_lone_surrogate);
  }
  append_utf8(out, 0x10000 + ((unit - 0xD800) << 10U) + (trailing - 0xDC00));
  return {};
}

// After a backslash.
Status escape(Cursor& in, std::string& out) {
  if (in.at_end()) {
    return in.consumed_error(k_eof_string);
  }
  const unsigned char c = in.peek();
  in.advance();
  switch (c) {
  case '"':
    out.push_back('"');
    break;
  case '\\':
    out.push_back('\\');
    break;
  case '/':
    out.push_back('/');
    break;
  case 'b':
    out.push_back('\b');
    break;
  case 'f':
    out.push_back('\f');
    break;
  case 'n':
    out.push_back('\n');
    break;
  case 'r':
    out.push_back('\r');
    break;
  case 't':
    out.push_back('\t');
    break;
  case 'u':
    return unicode_escape(in, out);
  default:
    return in.consumed_error(k_invalid_escape);
  }
  return {};
}

// Whether any of the eight bytes ends a plain run. Each test is the exact
// "some byte is below n" word trick; bytes of 0x80 and above never match.
bool has_stop(std::uint64_t word) {
  constexpr std::uint64_t k_ones = 0x0101010101010101ULL;
  constexpr std::uint64_t k_highs = 0x8080808080808080ULL;
  const auto below = [&](std::uint64_t w, std::uint64_t n) { return (w - k_ones * n) & ~w; };
  return ((below(word, 0x20) | below(word ^ (k_ones * '"'), 1) | below(word ^ (k_ones * '\\'), 1)) &
          k_highs) != 0;
}

// The first byte at or after `i` that ends a plain run, or the end of the
// text; clears `ascii` when a byte on the way is not ASCII. Strings are most
// of a manifest, so plain runs are skipped eight bytes at a time.
std::size_t find_stop(std::string_view text, std::size_t i, bool& ascii) {
  constexpr std::uint64_t k_highs = 0x8080808080808080ULL;
  std::uint64_t high_bits = 0;
  std::uint64_t word = 0;
  while (i + sizeof word <= text.size()) {
    std::memcpy(&word, text.data() + i, sizeof word);
    if (has_stop(word)) {
      break;
    }
    high_bits |= word;
    i += sizeof word;
  }
  while (i < text.size() && !k_stops[static_cast<unsigned char>(text[i])]) {
    high_bits |= static_cast<unsigned char>(text[i]);
    ++i;
  }
  if ((high_bits & k_highs) != 0) {
    ascii = false;
  }
  return i;
}

} // namespace

Result<std::string> parse_string(Cursor& in) {
  const std::string_view text = in.text();
  std::string out;
  bool ascii = true;
  std::size_t run_start = in.index();
  std::size_t i = run_start;
  while (true) {
    i = find_stop(text, i, ascii);
    if (i == text.size()) {
      in.set_index(i);
      return in.consumed_error(k_eof_string);
    }
    const char stop = text[i];
    out.append(text.substr(run_start, i - run_start));
    in.set_index(i + 1);
    if (stop == '"') {
      // Escapes always produce whole characters, so only raw bytes can
      // leave the text invalid.
      if (!ascii && !is_valid_utf8(out)) {
        return in.consumed_error(k_invalid_unicode);
      }
      return out;
    }
    if (stop != '\\') {
      return in.consumed_error(k_control_character);
    }
    OMBREL_TRY(escape(in, out));
    run_start = in.index();
    i = run_start;
  }
}

} // namespace ombrel::json::detail
