#include "json_number.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>

namespace ombrel::json::detail {
namespace {

constexpr std::string_view k_out_of_range = "number out of range";

// Digits at which the rounding of any decimal to a double is settled: the
// halfway point between two doubles has at most 767 significant digits.
constexpr std::size_t k_kept_digits = 800;
// Beyond these powers of ten (for the first significant digit) a number is
// certainly infinite or certainly zero, whatever its digits.
constexpr std::int64_t k_highest_magnitude = 310;
constexpr std::int64_t k_lowest_magnitude = -330;

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Whether value * 10 + digit exceeds `max`.
template <class T>
bool would_overflow(T value, T digit, T max) {
  return value >= max / 10 && (value > max / 10 || digit > max % 10);
}

// The significant digits of a number bound for a double, as text for a
// correctly rounded conversion. Past k_kept_digits a digit can only tip a
// tie, so what is dropped survives as one trailing "1" when any of it was
// not zero: arbitrarily long numbers cost no more memory than this.
class Digits {
public:
  // Starts with the integer part read so far; 0 contributes no digit.
  explicit Digits(std::uint64_t integer) {
    if (integer != 0) {
      m_count = static_cast<std::size_t>(
          std::to_chars(m_text.data(), m_text.data() + m_text.size(), integer).ptr - m_text.data());
    }
  }

  void integer_digit(char digit) {
    if (!keep(digit)) {
      ++m_scale;
    }
  }
  void fraction_digit(char digit) {
    if (m_count == 0 && digit == '0') {
      --m_scale;
    } else if (keep(digit)) {
      --m_scale;
    }
  }

  [[nodiscard]] bool is_zero() const { return m_count == 0; }

  // The value times 10^`exponent`, rounded to the nearest double, ties to
  // even; nothing when that is infinite.
  [[nodiscard]] std::optional<double> to_double(std::int64_t exponent) {
    if (m_count == 0) {
      return 0.0;
    }
    const std::int64_t scale = m_scale + exponent;
    const std::int64_t magnitude = static_cast<std::int64_t>(m_count) + scale;
    if (magnitude > k_highest_magnitude) {
      return std::nullopt;
    }
    if (magnitude < k_lowest_magnitude) {
      return 0.0;
    }
    std::size_t length = m_count;
    std::int64_t written_scale = scale;
    if (m_sticky) {
      m_text[length++] = '1';
      --written_scale;
    }
    m_text[length++] = 'e';
    char* const end =
        std::to_chars(m_text.data() + length, m_text.data() + m_text.size(), written_scale).ptr;
    double value = 0;
    const auto [ptr, error] = std::from_chars(m_text.data(), end, value);
    if (error == std::errc::result_out_of_range) {
      // Reported both for overflow and for underflow to zero.
      return magnitude > 0 ? std::nullopt : std::optional(0.0);
    }
    return value;
  }

private:
  bool keep(char digit) {
    if (m_count < k_kept_digits) {
      m_text[m_count++] = digit;
      return true;
    }
    m_sticky = m_sticky || digit != '0';
    return false;
  }

  // The kept digits, then room for the sticky digit and "e{scale}".
  std::array<char, k_kept_digits + 32> m_text{};
  std::size_t m_count = 0;
  // The value is m_text[0, m_count) times 10^m_scale.
  std::int64_t m_scale = 0;
  bool m_sticky = false;
};

// Reads one number in stages: integer part, fraction, exponent. Integers
// that fit 64 bits are read as such; anything else collects its digits for
// one correctly rounded conversion at the end.
class NumberReader {
public:
  NumberReader(Cursor& in, Sign sign) : m_in(in), m_sign(sign) {}

  Result<Value> read() {
    if (m_in.at_end()) {
      return m_in.consumed_error(k_eof_value);
    }
    const unsigned char first = m_in.peek();
    m_in.advance();
    if (first == '0') {
      if (is_digit(m_in.peek_or_null())) {
        return m_in.peek_error(k_invalid_number);
      }
      return after_integer(0);
    }
    if (!is_digit(first)) {
      return m_in.consumed_error(k_invalid_number);
    }
    std::uint64_t significand = first - '0';
    while (is_digit(m_in.peek_or_null())) {
      const std::uint64_t digit = m_in.peek() - '0';
      if (would_overflow(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
        return Value(OMBREL_TRY(long_integer(Digits(significand))));
      }
      m_in.advance();
      significand = significand * 10 + digit;
    }
    return after_integer(significand);
  }

private:
  Result<Value> after_integer(std::uint64_t significand) {
    const unsigned char next = m_in.peek_or_null();
    if (next == '.') {
      return Value(OMBREL_TRY(fraction(Digits(significand))));
    }
    if (next == 'e' || next == 'E') {
      return Value(OMBREL_TRY(exponent_part(Digits(significand))));
    }
    if (m_sign == Sign::positive) {
      return Value(significand);
    }
    // Wrapping negation: only magnitudes up to 2^63 come out negative, and
    // "-0" comes out as 0, which must stay a negative zero double.
    const auto negated = static_cast<std::int64_t>(0 - significand);
    if (negated >= 0) {
      return Value(-static_cast<double>(significand));
    }
    return Value(negated);
  }

  // The integer part no longer fits 64 bits.
  Result<double> long_integer(Digits digits) {
    while (true) {
      const unsigned char next = m_in.peek_or_null();
      if (is_digit(next)) {
        m_in.advance();
        digits.integer_digit(static_cast<char>(next));
      } else if (next == '.') {
        return fraction(digits);
      } else if (next == 'e' || next == 'E') {
        return exponent_part(digits);
      } else {
        return to_double(digits, 0);
      }
    }
  }

  Result<double> fraction(Digits digits) {
    m_in.advance();
    bool any_digit = false;
    while (is_digit(m_in.peek_or_null())) {
      digits.fraction_digit(static_cast<char>(m_in.peek()));
      m_in.advance();
      any_digit = true;
    }
    if (!any_digit) {
      return m_in.at_end() ? m_in.peek_error(k_eof_value) : m_in.peek_error(k_invalid_number);
    }
    const unsigned char next = m_in.peek_or_null();
    if (next == 'e' || next == 'E') {
      return exponent_part(digits);
    }
    return to_double(digits, 0);
  }

  Result<double> exponent_part(Digits digits) {
    m_in.advance();
    bool positive = true;
    if (m_in.peek_or_null() == '+') {
      m_in.advance();
    } else if (m_in.peek_or_null() == '-') {
      m_in.advance();
      positive = false;
    }
    if (m_in.at_end()) {
      return m_in.consumed_error(k_eof_value);
    }
    const unsigned char first = m_in.peek();
    m_in.advance();
    if (!is_digit(first)) {
      return m_in.consumed_error(k_invalid_number);
    }
    std::int32_t value = first - '0';
    while (is_digit(m_in.peek_or_null())) {
      const std::int32_t digit = m_in.peek() - '0';
      m_in.advance();
      if (would_overflow(value, digit, std::numeric_limits<std::int32_t>::max())) {
        return exponent_overflow(digits.is_zero(), positive);
      }
      value = value * 10 + digit;
    }
    return to_double(digits, positive ? value : -std::int64_t{value});
  }

  // An exponent beyond 32 bits: a huge value is an error rather than an
  // infinity; a tiny one (or zero) is zero.
  Result<double> exponent_overflow(bool zero_significand, bool positive_exponent) {
    if (!zero_significand && positive_exponent) {
      return m_in.consumed_error(k_out_of_range);
    }
    while (is_digit(m_in.peek_or_null())) {
      m_in.advance();
    }
    return m_sign == Sign::positive ? 0.0 : -0.0;
  }

  Result<double> to_double(Digits& digits, std::int64_t exponent) {
    const std::optional<double> value = digits.to_double(exponent);
    if (!value) {
      return m_in.consumed_error(k_out_of_range);
    }
    return m_sign == Sign::positive ? *value : -*value;
  }

  Cursor& m_in;
  Sign m_sign;
};

} // namespace

Result<Value> parse_number(Cursor& in, Sign sign) { return NumberReader(in, sign).read(); }

} // namespace ombrel::json::detail
