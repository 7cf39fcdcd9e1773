#include <ombrel/core/json_reader.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

namespace ombrel::json {
namespace {

// The shortest digits that read back to `x`, laid out positionally (never
// with an exponent), with ".0" when no fractional digit is left.
std::string plain_decimal(double x) {
  if (std::isnan(x)) {
    return "NaN";
  }
  if (std::isinf(x)) {
    return x < 0 ? "-inf" : "inf";
  }
  std::array<char, 32> buffer{};
  const auto end =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), x, std::chars_format::scientific)
          .ptr;
  std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  std::string out;
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  int exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exponent);
  std::string digits;
  for (const char c : text.substr(0, e)) {
    if (c != '.') {
      digits.push_back(c);
    }
  }
  // Digits before the decimal point.
  const auto whole = static_cast<std::ptrdiff_t>(exponent) + 1;
  const auto count = static_cast<std::ptrdiff_t>(digits.size());
  if (whole <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-whole), '0');
    out += digits;
  } else if (whole >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(whole - count), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(whole));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(whole));
  }
  return out;
}

// Decodes the character at `i` of valid UTF-8 and moves past it.
std::uint32_t next_code_point(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<std::uint8_t>(text[i++]);
  if (lead < 0x80) {
    return lead;
  }
  const int continuation = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
  std::uint32_t c = lead & (0x3FU >> static_cast<unsigned>(continuation));
  for (int k = 0; k < continuation && i < text.size(); ++k) {
    c = (c << 6U) | (static_cast<std::uint8_t>(text[i++]) & 0x3FU);
  }
  return c;
}

bool is_control(std::uint32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// The text in double quotes, with quotes, backslashes and control characters
// escaped so that the message stays on one line and shows what was there.
std::string quoted(std::string_view text) {
  static constexpr char k_hex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const std::uint32_t c = next_code_point(text, i);
    switch (c) {
    case '"':
      out += "\\\"";
      continue;
    case '\\':
      out += "\\\\";
      continue;
    case '\t':
      out += "\\t";
      continue;
    case '\r':
      out += "\\r";
      continue;
    case '\n':
      out += "\\n";
      continue;
    case '\0':
      out += "\\0";
      continue;
    default:
      break;
    }
    if (!is_control(c)) {
      out.append(text.substr(start, i - start));
      continue;
    }
    // Minimal lower-case digits; every control character is below 0x100.
    out += "\\u{";
    if (c >= 0x10) {
      out.push_back(k_hex[c >> 4U]);
    }
    out.push_back(k_hex[c & 0xFU]);
    out.push_back('}');
  }
  out.push_back('"');
  return out;
}

} // namespace

std::string describe(const Value& value) {
  struct Visit {
    std::string operator()(std::nullptr_t) const { return "null"; }
    std::string operator()(bool b) const { return b ? "boolean `true`" : "boolean `false`"; }
    std::string operator()(std::uint64_t n) const { return "integer `" + std::to_string(n) + "`"; }
    std::string operator()(std::int64_t n) const { return "integer `" + std::to_string(n) + "`"; }
    std::string operator()(double x) const { return "floating point `" + plain_decimal(x) + "`"; }
    std::string operator()(const std::string& s) const { return "string " + quoted(s); }
    std::string operator()(const Array&) const { return "sequence"; }
    std::string operator()(const Object&) const { return "map"; }
  };
  return std::visit(Visit{}, value.data);
}

} // namespace ombrel::json
