/*
 * Tests the JSON reader through parse_text, which hands each test string to ombrel::json::parse as
 * raw bytes. Malformed inputs must fail with exactly one message naming the problem, its line and
 * its column. Nesting deeper than 127 levels is refused. Accepted scalars are checked through
 * describe, and numbers bit by bit against the double the compiler or strtod gives for the same
 * decimal. Duplicate keys keep the later value, and written objects order keys by bytes. The last
 * tests check describe on values built directly.
 */
#include <ombrel/core/json_reader.hpp>

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>

namespace {

using ombrel::Result;
using ombrel::json::Value;

// The span views the string's bytes with no terminator, so invalid UTF-8 and embedded bytes reach
// the parser exactly as written.
Result<Value> parse_text(std::string_view text) {
  return ombrel::json::parse(std::as_bytes(std::span(text.data(), text.size())));
}

// Depth opening brackets then as many closing ones: depth 2 gives "[[]]".
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// {"a":{"a":...1...}} with `depth` objects.
std::string nested_objects(std::size_t depth) {
  // Each level adds the five characters {"a": before the innermost 1.
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) {
    text += "{\"a\":";
  }
  // For depth 128 the 128th brace sits at column 5 × 127 + 1 = 636, the column the recursion error
  // reports.
  return text + "1" + std::string(depth, '}');
}

// One malformed input and the full error text it must give.
struct SyntaxCase {
  std::string input;
  std::string_view error;
};

TEST(JsonReader, SyntaxErrorsNameTheProblemAndItsPosition) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1\n\n  x", "trailing characters at line 3 column 3"},
      {"// comment\n{}", "expected value at line 1 column 1"},
      {"NaN", "expected value at line 1 column 1"},
      // Literals consume each byte before comparing it.
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"fals", "EOF while parsing a value at line 1 column 4"},
      {"nulL", "expected ident at line 1 column 4"},
      // Arrays.
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[1x]", "expected `,` or `]` at line 1 column 3"},
      // Objects.
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"{\n  \"a\": 1,\n}", "trailing comma at line 3 column 1"},
      // Nesting: 127 levels are read, the 128th is refused at its bracket.
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
      {nested_objects(128), "recursion limit exceeded at line 1 column 636"},
      // Strings.
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
                   "column 0"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                   "column 3"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"\\u12x4\"", "invalid escape at line 1 column 7"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800\\uD800\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
      {"\"\\uD800\\", "EOF while parsing a string at line 1 column 8"},
      {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"\"ab\xC3\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},
      {"{\"\xFF\":1}", "invalid unicode code point at line 1 column 4"},
      // Numbers.
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"[-]", "invalid number at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-01", "invalid number at line 1 column 3"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"+1", "expected value at line 1 column 1"},
      {".5", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"1.7976931348623157e309", "number out of range at line 1 column 22"},
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"-1e99999999999", "number out of range at line 1 column 13"},
  };
  // Each case must fail; success would make error() meaningless, so ASSERT stops the test there.
  for (const SyntaxCase& c : cases) {
    const auto result = parse_text(c.input);
    ASSERT_FALSE(result) << c.input;
    // The chain must hold one element, so the parser adds no context layers above the syntax
    // message.
    EXPECT_EQ(result.error().chain(), std::vector<std::string>{std::string(c.error)}) << c.input;
  }
}

// 127 levels, one below the limit, must parse and print back identically in compact form.
TEST(JsonReader, ReadsOneHundredTwentySevenLevels) {
  const auto result = parse_text(nested_arrays(127));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(ombrel::json::to_compact(*result), nested_arrays(127));
  EXPECT_TRUE(parse_text(nested_objects(127)));
}

// A million brackets fail at column 128, the same column as 128 brackets, so the parser stops at
// the limit instead of reading further levels.
TEST(JsonReader, DeepInputFailsWithoutExhaustingTheStack) {
  const auto result = parse_text(std::string(1'000'000, '['));
  ASSERT_FALSE(result);
  // message() is compared, not chain(), so only the top message is checked here.
  EXPECT_EQ(result.error().message(), "recursion limit exceeded at line 1 column 128");
}

// An input that must parse and the describe() text expected for it.
struct ScalarCase {
  std::string input;
  std::string described;
};

// describe() names both the kind a value was read as and its value.
TEST(JsonReader, ScalarsKeepTheirKindAndValue) {
  // Integers stay integers from INT64_MIN up to UINT64_MAX. Beyond that, and for -0, the value
  // becomes a double, which describe prints in full positional form with ".0" when whole.
  const ScalarCase cases[] = {
      {"null", "null"},
      {" true ", "boolean `true`"},
      {"\tfalse\r\n", "boolean `false`"},
      {"0", "integer `0`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"-1", "integer `-1`"},
      {"-9223372036854775808", "integer `-9223372036854775808`"},
      // Beyond 64 bits integers become doubles.
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {"-9223372036854775809", "floating point `-9223372036854776000.0`"},
      {"123456789012345678901234567890", "floating point `123456789012345680000000000000.0`"},
      {"-0", "floating point `-0.0`"},
      {"-0.0", "floating point `-0.0`"},
      {"10.0", "floating point `10.0`"},
      {"0.1", "floating point `0.1`"},
      {"1.5e3", "floating point `1500.0`"},
      {"1E+2", "floating point `100.0`"},
      {"25e-1", "floating point `2.5`"},
      {"1e21", "floating point `1000000000000000000000.0`"},
      {"1e-7", "floating point `0.0000001`"},
      {"0.12345678901234567890123", "floating point `0.12345678901234568`"},
      {"1e-400", "floating point `0.0`"},
      {"0e99999999999", "floating point `0.0`"},
      {"-1e-99999999999", "floating point `-0.0`"},
      {"1e-2147483649", "floating point `0.0`"},
      {"0e2147483648", "floating point `0.0`"},
      {"0.000000000000000000000000000000000000001e-2147483647", "floating point `0.0`"},
      {"1" + std::string(400, '0') + "e-400", "floating point `1.0`"},
      {"0." + std::string(400, '0') + "1e400", "floating point `0.1`"},
      {"1e-23", "floating point `0.00000000000000000000001`"},
      {"3e23", "floating point `300000000000000000000000.0`"},
      {"1000000000000000.5", "floating point `1000000000000000.5`"},
      {"0.9106839721061161", "floating point `0.9106839721061161`"},
      {"2.4703282292062328e-324", "floating point `0." + std::string(323, '0') + "5`"},
      // Strings, with every escape form.
      {"\"\"", "string \"\""},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "string \"\\\"\\\\/\\u{8}\\u{c}\\n\\r\\t\""},
      {"\"\\u0000\\u001f\\u007F\"", "string \"\\0\\u{1f}\\u{7f}\""},
      {"\"\\u00e9\\u20AC\"", "string \"\xC3\xA9\xE2\x82\xAC\""},
      {"\"\\uD83D\\uDE00\"", "string \"\xF0\x9F\x98\x80\""},
      {"\"\xF0\x9F\x98\x80 raw\"", "string \"\xF0\x9F\x98\x80 raw\""},
      {"[]", "sequence"},
      {"{}", "map"},
  };
  for (const ScalarCase& c : cases) {
    const auto result = parse_text(c.input);
    ASSERT_TRUE(result) << c.input << ": " << result.error().message();
    EXPECT_EQ(ombrel::json::describe(*result), c.described) << c.input;
  }
}

// 2^1024 - 2^970, exactly halfway between the largest double and the next
// power of two, which ties to the even side: infinity.
const std::string k_halfway_past_largest =
    "17976931348623158079372897140530341507993413271003782693617377898044496829276475"
    "09466490179775872070963302864166928879109465555478519404026306574886715058206819"
    "08902000708383676273854845817711531764475730270069855571366959622842914819860834"
    "936475292719074168444365510704342711559699508093042880177904174497792";
// The largest double written out in full.
const std::string k_largest =
    "17976931348623157081452742373170435679807056752584499659891747680315726078002853"
    "87605895586327668781715404589535143824642343213268894641827684675467035375169860"
    "49910576551282076245490090389328944075868508455133942304583236903222948165808559"
    "332123348274797826204144723168738177180919299881250404026184124858368";

// Numbers turn into the double nearest to their decimal value, ties to even,
// as the compiler reads the same literal: halfway cases, subnormals, the ends
// of the range and significands far longer than any double holds.
TEST(JsonReader, NumbersBecomeTheCorrectlyRoundedDouble) {
  // A missing expected value means the input must fail as out of range.
  struct Case {
    std::string input;
    std::optional<double> expected; // none: "number out of range"
  };
  // 9007199254740993 is 2^53 + 1, exactly halfway between the doubles 2^53 and 2^53 + 2. Followed
  // by 1000 zeros it is still a tie and rounds to even, 9007199254740992. A trailing 1 tips it
  // above halfway, giving 9007199254740994.
  const std::string tie_above_2_53 = "9007199254740993.";
  // Inputs must round exactly as the compiler does for the same literal, whether the decimal is
  // long, near a tie, subnormal or at either end of the range.
  const Case cases[] = {
      {"1e-23", 1e-23},
      {"3e23", 3e23},
      {"1e23", 1e23},
      {"1000000000000000.5", 1000000000000000.5},
      {"0.9106839721061161", 0.9106839721061161},
      {"7.038531e-26", 7.038531e-26},
      {"9007199254740993.0", 9007199254740993.0},
      {"9007199254740995.0", 9007199254740995.0},
      {"1.00000000000000011102230246251565404236316680908203125", 1.0},
      {"1.00000000000000011102230246251565404236316680908203126", 1.0000000000000002},
      {"-1.00000000000000011102230246251565404236316680908203124", -1.0},
      {tie_above_2_53 + std::string(1000, '0'), 9007199254740992.0},
      {tie_above_2_53 + std::string(1000, '0') + "1", 9007199254740994.0},
      {"0." + std::string(1000, '0') + "1e1000", 0.1},
      {"2.4703282292062327e-324", 0.0},
      {"2.4703282292062328e-324", 5e-324},
      {"4.9406564584124654e-324", 5e-324},
      {"-1e-320", -1e-320},
      {"2.2250738585072011e-308", 2.2250738585072011e-308},
      {"2.2250738585072012e-308", 2.2250738585072012e-308},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"1.7976931348623158e308", 1.7976931348623157e308},
      {"-1.7976931348623158e308", -1.7976931348623157e308},
      {k_largest, 1.7976931348623157e308},
      {k_halfway_past_largest.substr(0, 308) + "1", 1.7976931348623157e308},
      {k_halfway_past_largest, std::nullopt},
      {"1.7976931348623159e308", std::nullopt},
      {"-" + k_halfway_past_largest + ".0", std::nullopt},
  };
  // Only the first 60 characters label a failure, because some inputs run past a thousand digits.
  for (const Case& c : cases) {
    const std::string label = c.input.substr(0, 60);
    const auto result = parse_text(c.input);
    if (!c.expected) {
      // Out-of-range numbers are reported at a column equal to the input length, so the whole
      // number is read before it is refused.
      ASSERT_FALSE(result) << label;
      EXPECT_EQ(result.error().message(),
                "number out of range at line 1 column " + std::to_string(c.input.size()))
          << label;
      continue;
    }
    ASSERT_TRUE(result) << label << ": " << result.error().message();
    // get_if returns null unless the value was read as a double, so an integer reading fails the
    // next assertion.
    const double* x = result->get_if<double>();
    ASSERT_NE(x, nullptr) << label;
    // Bit patterns are compared because == treats -0.0 and 0.0 as equal and would hide a wrong
    // sign.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*x), std::bit_cast<std::uint64_t>(*c.expected))
        << label << " read as " << *x;
  }
}

// The C library's strtod rounds correctly too: random significands of up to
// 40 digits with random exponents across the whole range, subnormals included.
TEST(JsonReader, NumbersAgreeWithStrtodOnRandomDecimals) {
  // A fixed seed makes the 5000 generated inputs the same on every run.
  std::mt19937_64 random(20261214);
  std::uniform_int_distribution<int> length(1, 40);
  std::uniform_int_distribution<int> digit(0, 9);
  std::uniform_int_distribution<int> exponent(-345, 325);
  for (int i = 0; i < 5000; ++i) {
    // digit % 9 + 1 gives 1 to 9, so no input has a leading zero, which the reader refuses as
    // "01".
    std::string text = std::to_string(digit(random) % 9 + 1);
    const int digits = length(random);
    for (int j = 1; j < digits; ++j) {
      text += static_cast<char>('0' + digit(random));
    }
    // The point goes after the first digit, as in "3.14e-7". A lone digit gets none because "3."
    // is a syntax error.
    if (digits > 1) {
      text.insert(1, ".");
    }
    text += "e" + std::to_string(exponent(random));
    const double expected = std::strtod(text.c_str(), nullptr);
    const auto result = parse_text(text);
    // strtod gives infinity on overflow, and the reader must refuse those inputs. Underflow to
    // zero still has to parse.
    if (std::isinf(expected)) {
      EXPECT_FALSE(result) << text;
      continue;
    }
    ASSERT_TRUE(result) << text << ": " << result.error().message();
    const double* x = result->get_if<double>();
    ASSERT_NE(x, nullptr) << text;
    // Bits are compared so that sign and last-place rounding both have to match strtod.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*x), std::bit_cast<std::uint64_t>(expected)) << text;
  }
}

// The sign is checked with signbit because -0.0 compares equal to 0.0.
TEST(JsonReader, NegativeZeroIsANegativeDouble) {
  const auto result = parse_text("-0");
  ASSERT_TRUE(result);
  const double* x = result->get_if<double>();
  ASSERT_NE(x, nullptr);
  // "-0" must not be read as the integer 0, which would lose the sign.
  EXPECT_TRUE(std::signbit(*x));
}

// 9223372036854775808 is 2^63, one above INT64_MAX, so the positive value must land in uint64. The
// negative one is exactly INT64_MIN and must land in int64.
TEST(JsonReader, IntegersSplitByKindAtTheSign) {
  const auto positive = parse_text("9223372036854775808");
  const auto negative = parse_text("-9223372036854775808");
  ASSERT_TRUE(positive && negative);
  EXPECT_NE(positive->get_if<std::uint64_t>(), nullptr);
  EXPECT_NE(negative->get_if<std::int64_t>(), nullptr);
}

// The second "b" replaces the first, value and all. Since output is sorted, its position in the
// input does not show.
TEST(JsonReader, LaterMemberOfOneNameWins) {
  const auto result = parse_text(R"({"b": 1, "a": [2], "b": {"c": null}})");
  ASSERT_TRUE(result);
  EXPECT_EQ(ombrel::json::to_compact(*result), R"({"a":[2],"b":{"c":null}})");
}

// 'B' (0x42) sorts before 'a' (0x61), "a" comes before "a.txt" as its prefix, and a key whose
// first byte is above 0x7F comes last.
TEST(JsonReader, ObjectKeysOrderByBytes) {
  const auto result = parse_text(R"({"a.txt": 1, "B.txt": 2, "\u00e9": 3, "a": 4})");
  ASSERT_TRUE(result);
  EXPECT_EQ(ombrel::json::to_compact(*result), "{\"B.txt\":2,\"a\":4,\"a.txt\":1,\"\xC3\xA9\":3}");
}

// A directly built value and the describe() text expected for it.
struct DescribeCase {
  Value value;
  std::string described;
};

// describe never uses exponents: 1e300 prints as 1 followed by 300 zeros, and the smallest
// subnormal prints with 323 zeros after the point. Digits are the shortest that read back to the
// same double.
TEST(JsonDescribe, FloatsAreShortestAndPositional) {
  const DescribeCase cases[] = {
      {Value(1e300), "floating point `1" + std::string(300, '0') + ".0`"},
      {Value(5e-324), "floating point `0." + std::string(323, '0') + "5`"},
      {Value(-123.456), "floating point `-123.456`"},
      {Value(0.0), "floating point `0.0`"},
      {Value(1.0 / 3), "floating point `0.3333333333333333`"},
      {Value(std::uint64_t{5}), "integer `5`"},
      {Value(std::int64_t{-5}), "integer `-5`"},
  };
  // Each value is built directly, so these checks do not depend on the reader.
  for (const DescribeCase& c : cases) {
    EXPECT_EQ(ombrel::json::describe(c.value), c.described);
  }
}

TEST(JsonDescribe, StringsAreQuotedWithControlsEscaped) {
  const DescribeCase cases[] = {
      {Value("plain"), "string \"plain\""},
      {Value(std::string("a\0b", 3)), "string \"a\\0b\""},
      {Value("\x01\x1F\x7F"), "string \"\\u{1}\\u{1f}\\u{7f}\""},
      {Value("\xC2\x85\xC2\x9F\xC3\xA9"), "string \"\\u{85}\\u{9f}\xC3\xA9\""},
      {Value("it's"), "string \"it's\""},
  };
  // No failure label is streamed, so a mismatch is identified by the printed values.
  for (const DescribeCase& c : cases) {
    EXPECT_EQ(ombrel::json::describe(c.value), c.described);
  }
}

} // namespace
