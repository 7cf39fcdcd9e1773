#include <ombrel/core/signing.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Strict standard base64: "A"-"Z", "a"-"z", "0"-"9", "+", "/", with "=" padding
// that must complete the last group of four, and zero unused bits in the last
// symbol. A text that breaks several rules always gets the same message, found
// in this order:
//  1. A text one character longer than whole groups whose last character is
//     neither a symbol nor "=" (typically a trailing line break): that
//     character.
//  2. The groups before the last, left to right: the first character that is
//     not a symbol, "=" included.
//  3. The last group (the final one to four characters), left to right: "=" in
//     its first or second place, where it stands; any other character after
//     "=", reported as the first "="; a character that is not a symbol.
//  4. A last group with a single symbol: "Invalid input length: {text length}".
//  5. A last group shorter than four: "Invalid padding".
//  6. Non-zero unused bits in the last symbol: "Invalid last symbol".
// So "AA=A" and "AA==A" name the "=" at offset 2, "A===" the "=" at offset 1,
// "AAAA====" the "=" at offset 4, while "AA=" and "AAA" lack padding, and "AB=="
// names the "B".

namespace ombrel {
namespace {

constexpr char k_padding = '=';
constexpr std::size_t k_group_size = 4;
constexpr std::uint8_t k_not_a_symbol = 0xFF;

constexpr std::array<std::uint8_t, 256> make_symbol_values() {
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::array<std::uint8_t, 256> values{};
  values.fill(k_not_a_symbol);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return values;
}

constexpr std::array<std::uint8_t, 256> k_symbol_values = make_symbol_values();

std::uint8_t symbol_value(char c) { return k_symbol_values[static_cast<unsigned char>(c)]; }

std::string byte_at(char c, std::size_t offset) {
  return std::to_string(static_cast<unsigned char>(c)) + ", offset " + std::to_string(offset) + ".";
}

Error invalid_symbol(char c, std::size_t offset) {
  return Error("Invalid symbol " + byte_at(c, offset));
}

Error invalid_last_symbol(char c, std::size_t offset) {
  return Error("Invalid last symbol " + byte_at(c, offset));
}

// Appends the bytes held in the top `symbol_count` * 6 bits of `bits`, which
// holds one group's symbols left-aligned in 24 bits.
void append_group(std::vector<std::byte>& out, std::uint32_t bits, std::size_t symbol_count) {
  const std::size_t byte_count = symbol_count * 6 / 8;
  for (std::size_t i = 0; i < byte_count; ++i) {
    out.push_back(static_cast<std::byte>((bits >> (16 - 8 * i)) & 0xFFU));
  }
}

} // namespace

Result<std::vector<std::byte>> decode_base64(std::string_view text) {
  const std::size_t remainder = text.size() % k_group_size;
  if (remainder == 1 && text.back() != k_padding && symbol_value(text.back()) == k_not_a_symbol) {
    return fail(invalid_symbol(text.back(), text.size() - 1));
  }

  // The last group, complete or not, is the only one that may hold padding.
  std::size_t last_group = text.size() - remainder;
  if (remainder == 0 && !text.empty()) {
    last_group -= k_group_size;
  }

  std::vector<std::byte> out;
  out.reserve(text.size() / k_group_size * 3 + 3);
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < last_group; ++i) {
    const std::uint8_t value = symbol_value(text[i]);
    if (value == k_not_a_symbol) {
      return fail(invalid_symbol(text[i], i));
    }
    bits = (bits << 6U) | value;
    if (i % k_group_size == k_group_size - 1) {
      append_group(out, bits, k_group_size);
      bits = 0;
    }
  }

  std::size_t symbol_count = 0;
  std::size_t first_padding = text.size();
  for (std::size_t i = last_group; i < text.size(); ++i) {
    if (text[i] == k_padding) {
      if (i - last_group < 2) {
        return fail(invalid_symbol(k_padding, i));
      }
      first_padding = std::min(first_padding, i);
      continue;
    }
    if (first_padding < i) {
      return fail(invalid_symbol(k_padding, first_padding));
    }
    const std::uint8_t value = symbol_value(text[i]);
    if (value == k_not_a_symbol) {
      return fail(invalid_symbol(text[i], i));
    }
    bits |= static_cast<std::uint32_t>(value) << (18 - 6 * symbol_count);
    ++symbol_count;
  }
  if (text.empty()) {
    return out;
  }
  if (symbol_count < 2) {
    return fail("Invalid input length: " + std::to_string(text.size()));
  }
  if (remainder != 0) {
    return fail("Invalid padding");
  }
  const std::size_t unused_bits = symbol_count * 6 % 8;
  const std::size_t last_symbol = last_group + symbol_count - 1;
  if ((symbol_value(text[last_symbol]) & ((1U << unused_bits) - 1)) != 0) {
    return fail(invalid_last_symbol(text[last_symbol], last_symbol));
  }
  append_group(out, bits, symbol_count);
  return out;
}

} // namespace ombrel
