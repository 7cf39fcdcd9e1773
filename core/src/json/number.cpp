/*
 * Reads one JSON number from the cursor into a Value. A plain integer stays an integer: unsigned
 * when positive, signed when negative and within int64_t; a longer integer, a fraction or an
 * exponent makes a double. NumberReader carries a 64-bit significand and a decimal scale from
 * stage to stage, and from_parts applies the scale using the power table. A magnitude a double
 * cannot hold is an error; one too small to hold becomes a zero carrying the number's sign.
 */
#include "number.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

namespace ombrel::json::detail {
namespace {

constexpr std::string_view k_out_of_range = "number out of range";

// Every power of ten a double can hold, each the correctly rounded literal:
// building them by repeated multiplication would drift in the last bits.
constexpr std::array<double, 309> k_powers_of_ten = {
    1e0,   1e1,   1e2,   1e3,   1e4,   1e5,   1e6,   1e7,   1e8,   1e9,   1e10,  1e11,  1e12,
    1e13,  1e14,  1e15,  1e16,  1e17,  1e18,  1e19,  1e20,  1e21,  1e22,  1e23,  1e24,  1e25,
    1e26,  1e27,  1e28,  1e29,  1e30,  1e31,  1e32,  1e33,  1e34,  1e35,  1e36,  1e37,  1e38,
    1e39,  1e40,  1e41,  1e42,  1e43,  1e44,  1e45,  1e46,  1e47,  1e48,  1e49,  1e50,  1e51,
    1e52,  1e53,  1e54,  1e55,  1e56,  1e57,  1e58,  1e59,  1e60,  1e61,  1e62,  1e63,  1e64,
    1e65,  1e66,  1e67,  1e68,  1e69,  1e70,  1e71,  1e72,  1e73,  1e74,  1e75,  1e76,  1e77,
    1e78,  1e79,  1e80,  1e81,  1e82,  1e83,  1e84,  1e85,  1e86,  1e87,  1e88,  1e89,  1e90,
    1e91,  1e92,  1e93,  1e94,  1e95,  1e96,  1e97,  1e98,  1e99,  1e100, 1e101, 1e102, 1e103,
    1e104, 1e105, 1e106, 1e107, 1e108, 1e109, 1e110, 1e111, 1e112, 1e113, 1e114, 1e115, 1e116,
    1e117, 1e118, 1e119, 1e120, 1e121, 1e122, 1e123, 1e124, 1e125, 1e126, 1e127, 1e128, 1e129,
    1e130, 1e131, 1e132, 1e133, 1e134, 1e135, 1e136, 1e137, 1e138, 1e139, 1e140, 1e141, 1e142,
    1e143, 1e144, 1e145, 1e146, 1e147, 1e148, 1e149, 1e150, 1e151, 1e152, 1e153, 1e154, 1e155,
    1e156, 1e157, 1e158, 1e159, 1e160, 1e161, 1e162, 1e163, 1e164, 1e165, 1e166, 1e167, 1e168,
    1e169, 1e170, 1e171, 1e172, 1e173, 1e174, 1e175, 1e176, 1e177, 1e178, 1e179, 1e180, 1e181,
    1e182, 1e183, 1e184, 1e185, 1e186, 1e187, 1e188, 1e189, 1e190, 1e191, 1e192, 1e193, 1e194,
    1e195, 1e196, 1e197, 1e198, 1e199, 1e200, 1e201, 1e202, 1e203, 1e204, 1e205, 1e206, 1e207,
    1e208, 1e209, 1e210, 1e211, 1e212, 1e213, 1e214, 1e215, 1e216, 1e217, 1e218, 1e219, 1e220,
    1e221, 1e222, 1e223, 1e224, 1e225, 1e226, 1e227, 1e228, 1e229, 1e230, 1e231, 1e232, 1e233,
    1e234, 1e235, 1e236, 1e237, 1e238, 1e239, 1e240, 1e241, 1e242, 1e243, 1e244, 1e245, 1e246,
    1e247, 1e248, 1e249, 1e250, 1e251, 1e252, 1e253, 1e254, 1e255, 1e256, 1e257, 1e258, 1e259,
    1e260, 1e261, 1e262, 1e263, 1e264, 1e265, 1e266, 1e267, 1e268, 1e269, 1e270, 1e271, 1e272,
    1e273, 1e274, 1e275, 1e276, 1e277, 1e278, 1e279, 1e280, 1e281, 1e282, 1e283, 1e284, 1e285,
    1e286, 1e287, 1e288, 1e289, 1e290, 1e291, 1e292, 1e293, 1e294, 1e295, 1e296, 1e297, 1e298,
    1e299, 1e300, 1e301, 1e302, 1e303, 1e304, 1e305, 1e306, 1e307, 1e308,
};

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Whether value * 10 + digit exceeds `max`.
template <class T> bool would_overflow(T value, T digit, T max) {
  // For uint64_t, max / 10 is 1844674407370955161 and max % 10 is 5: that value takes a further 5
  // but not a 6.
  return value >= max / 10 && (value > max / 10 || digit > max % 10);
}

// Digit counts and exponent sums are clamped to 32 bits; a clamped scale is still far beyond 308,
// so from_parts turns it into an error or a zero.
std::int32_t saturate(std::int64_t exponent) {
  constexpr std::int64_t low = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t high = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(std::clamp(exponent, low, high));
}

// Reads one number in stages: integer part, fraction, exponent. The
// significand collects decimal digits while it fits 64 bits; digits beyond
// that only move the decimal exponent (integer part) or are dropped
// (fraction), so arbitrarily long numbers cost no memory.
class NumberReader {
public:
  NumberReader(Cursor& in, Sign sign) : m_in(in), m_sign(sign) {}

  // The cursor sits on the first digit; a minus sign is already consumed and passed in as the
  // sign.
  Result<Value> read() {
    if (m_in.at_end()) {
      return m_in.consumed_error(k_eof_value);
    }
    const unsigned char first = m_in.peek();
    m_in.advance();
    // A leading zero cannot be followed by another digit: "01" fails at the 1.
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
      // "18446744073709551616": the final 6 would overflow, so it is left for long_integer, which
      // counts it as one power of ten; the result is a double, not an integer.
      if (would_overflow(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
        return Value(OMBREL_TRY(long_integer(significand)));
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
      return Value(OMBREL_TRY(fraction(significand, 0)));
    }
    if (next == 'e' || next == 'E') {
      return Value(OMBREL_TRY(exponent_part(significand, 0)));
    }
    if (m_sign == Sign::positive) {
      return Value(significand);
    }
    // Wrapping negation: only magnitudes up to 2^63 come out negative, and
    // "-0" comes out as 0, which must stay a negative zero double.
    const auto negated = static_cast<std::int64_t>(0 - significand);
    // "-9223372036854775808" wraps to the smallest int64_t and stays an integer; one more in
    // magnitude wraps to a non-negative value and becomes a double.
    if (negated >= 0) {
      return Value(-static_cast<double>(significand));
    }
    return Value(negated);
  }

  // The integer part no longer fits: its remaining digits scale by ten each.
  Result<double> long_integer(std::uint64_t significand) {
    // The significand keeps only the leading digits that fitted; the rest are dropped, not
    // rounded.
    std::int32_t scale = 0;
    while (true) {
      const unsigned char next = m_in.peek_or_null();
      if (is_digit(next)) {
        m_in.advance();
        scale = saturate(std::int64_t{scale} + 1);
      } else if (next == '.') {
        return fraction(significand, scale);
      } else if (next == 'e' || next == 'E') {
        return exponent_part(significand, scale);
      } else {
        return from_parts(significand, scale);
      }
    }
  }

  // Skips the '.'. For "1.25" the significand grows to 125 with two fraction digits, giving scale
  // -2 and 125 / 1e2.
  Result<double> fraction(std::uint64_t significand, std::int32_t scale) {
    m_in.advance();
    std::int32_t fraction_digits = 0;
    while (is_digit(m_in.peek_or_null())) {
      const std::uint64_t digit = m_in.peek() - '0';
      if (would_overflow(significand, digit, std::numeric_limits<std::uint64_t>::max())) {
        // Further digits are below the precision of a double anyway.
        while (is_digit(m_in.peek_or_null())) {
          m_in.advance();
        }
        return after_fraction(significand, saturate(std::int64_t{scale} - fraction_digits));
      }
      m_in.advance();
      significand = significand * 10 + digit;
      ++fraction_digits;
    }
    // "1." needs a digit after the point; the error sits at the byte looked at, reporting EOF when
    // there is none.
    if (fraction_digits == 0) {
      return m_in.at_end() ? m_in.peek_error(k_eof_value) : m_in.peek_error(k_invalid_number);
    }
    return after_fraction(significand, saturate(std::int64_t{scale} - fraction_digits));
  }

  Result<double> after_fraction(std::uint64_t significand, std::int32_t scale) {
    const unsigned char next = m_in.peek_or_null();
    if (next == 'e' || next == 'E') {
      return exponent_part(significand, scale);
    }
    return from_parts(significand, scale);
  }

  Result<double> exponent_part(std::uint64_t significand, std::int32_t scale) {
    // Skips the 'e'; an optional sign follows, then at least one digit.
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
      // The digit is consumed before the check, so exponent_overflow skips only the digits after
      // it.
      if (would_overflow(value, digit, std::numeric_limits<std::int32_t>::max())) {
        return exponent_overflow(significand == 0, positive);
      }
      value = value * 10 + digit;
    }
    return from_parts(significand, saturate(positive ? std::int64_t{scale} + value
                                                     : std::int64_t{scale} - value));
  }

  // An exponent beyond 32 bits: a huge value is an error rather than an
  // infinity; a tiny one (or zero) is zero.
  Result<double> exponent_overflow(bool zero_significand, bool positive_exponent) {
    // "1e99999999999" fails here, at the digit that overflowed; "0e99999999999" and
    // "1e-99999999999" come out as a zero carrying the number's sign.
    if (!zero_significand && positive_exponent) {
      return m_in.consumed_error(k_out_of_range);
    }
    while (is_digit(m_in.peek_or_null())) {
      m_in.advance();
    }
    return m_sign == Sign::positive ? 0.0 : -0.0;
  }

  // Scales by one tabled power of ten. A negative exponent beyond 308 is worked off by dividing by
  // 1e308 until what is left fits or the value reaches zero: "1e-400" divides by 1e308 and then by
  // 1e92, underflowing to 0.
  Result<double> from_parts(std::uint64_t significand, std::int32_t scale) {
    auto value = static_cast<double>(significand);
    std::int64_t exponent = scale;
    while (true) {
      const auto magnitude = static_cast<std::uint64_t>(exponent < 0 ? -exponent : exponent);
      if (magnitude < k_powers_of_ten.size()) {
        if (exponent >= 0) {
          value *= k_powers_of_ten[magnitude];
          // "2e308" overflows the double and is reported rather than returned as infinity.
          if (std::isinf(value)) {
            return m_in.consumed_error(k_out_of_range);
          }
        } else {
          value /= k_powers_of_ten[magnitude];
        }
        break;
      }
      // A zero significand stays zero whatever the exponent, so "0e400" is 0 rather than out of
      // range.
      if (value == 0.0) {
        break;
      }
      if (exponent >= 0) {
        return m_in.consumed_error(k_out_of_range);
      }
      value /= 1e308;
      exponent += 308;
    }
    // The sign goes on last, so "-0.0" keeps a negative zero.
    return m_sign == Sign::positive ? value : -value;
  }

  Cursor& m_in;
  Sign m_sign;
};

} // namespace

// Each call uses a fresh reader bound to the caller's cursor, which on success is left just after
// the number.
Result<Value> parse_number(Cursor& in, Sign sign) { return NumberReader(in, sign).read(); }

} // namespace ombrel::json::detail
