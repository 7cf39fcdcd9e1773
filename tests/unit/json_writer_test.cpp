/*
 * Tests the JSON writer. write_string and to_compact must escape strings identically. Scalars
 * print the same in compact and pretty form. Values printed from Object are sorted by the unsigned
 * bytes of their keys, and pretty output indents two spaces per level. The last test drives Writer
 * call by call and shows its members come out in call order, not sorted.
 */
#include <ombrel/core/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel::json {
namespace {

// Only bytes below 0x20, the quote and the backslash are escaped.
TEST(JsonWriter, StringEscaping) {
  struct Case {
    std::string_view text;
    std::string_view written;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {"quote\" backslash\\", R"("quote\" backslash\\")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x1b[0m", R"("\u001b[0m")"},
      // Everything else stays raw, "/" and U+007F included.
      {"a/b", R"("a/b")"},
      {"\x7f", "\"\x7f\""},
      {"\x20~", R"(" ~")"},
      {"gr\xc3\xbc\xc3\x9f \xe6\x97\xa5 \xf0\x9f\x8e\xae",
       "\"gr\xc3\xbc\xc3\x9f \xe6\x97\xa5 \xf0\x9f\x8e\xae\""},
      {"\xe2\x80\xa8", "\"\xe2\x80\xa8\""},
  };
  // write_string appends to out, which starts empty for each case.
  for (const Case& c : cases) {
    std::string out;
    write_string(out, c.text);
    EXPECT_EQ(out, c.written) << c.written;
    // Writing a string Value must give the same text as write_string.
    EXPECT_EQ(to_compact(Value(c.text)), c.written);
  }
}

// Integer extremes, booleans and null.
TEST(JsonWriter, Scalars) {
  struct Case {
    Value value;
    std::string_view written;
  };
  const std::vector<Case> cases = {
      {Value(std::uint64_t{0}), "0"},
      {Value(std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Value(std::int64_t{-9223372036854775807LL - 1}), "-9223372036854775808"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(nullptr), "null"},
  };
  for (const Case& c : cases) {
    // Pretty form adds nothing around a lone scalar, so both writers must match.
    EXPECT_EQ(to_compact(c.value), c.written);
    EXPECT_EQ(to_pretty(c.value), c.written);
  }
}

// Keys are given out of order at both levels (b, a, c and y, x), so the sorting in the output is
// visible.
Value nested() {
  return Value(Object{
      {"b", Value(Array{Value(std::uint64_t{1}), Value(Object{}), Value(Array{})})},
      {"a", Value(Object{{"y", Value("z")}, {"x", Value(false)}})},
      {"c", Value(Object{})},
  });
}

// Compact output puts no space after ':' or ','.
TEST(JsonWriter, CompactHasNoWhitespaceAndSortsKeys) {
  EXPECT_EQ(to_compact(Value(Object{})), "{}");
  EXPECT_EQ(to_compact(Value(Array{})), "[]");
  EXPECT_EQ(to_compact(nested()), R"({"a":{"x":false,"y":"z"},"b":[1,{},[]],"c":{}})");
}

// 'Z' (0x5A) < '_' (0x5F) < 'z' (0x7A) < 0xC3, so the multibyte key sorts last. A signed char
// compare would put it first.
TEST(JsonWriter, KeysSortByUnsignedBytes) {
  const Value value(Object{{"\xc3\xa9", Value(std::uint64_t{1})},
                           {"z", Value(std::uint64_t{2})},
                           {"Z", Value(std::uint64_t{3})},
                           {"_", Value(std::uint64_t{4})}});
  EXPECT_EQ(to_compact(value), "{\"Z\":3,\"_\":4,\"z\":2,\"\xc3\xa9\":1}");
}

// Empty containers stay "{}" and "[]" on one line even when nested.
TEST(JsonWriter, PrettyIndentsTwoSpacesPerLevel) {
  EXPECT_EQ(to_pretty(Value(Object{})), "{}");
  EXPECT_EQ(to_pretty(nested()), "{\n"
                                 "  \"a\": {\n"
                                 "    \"x\": false,\n"
                                 "    \"y\": \"z\"\n"
                                 "  },\n"
                                 "  \"b\": [\n"
                                 "    1,\n"
                                 "    {},\n"
                                 "    []\n"
                                 "  ],\n"
                                 "  \"c\": {}\n"
                                 "}");
}

// Writer appends output as calls arrive, so member order follows the calls.
TEST(JsonWriter, MembersKeepTheOrderTheyAreWritten) {
  // Records are written field by field, not sorted.
  std::string out;
  // Output is appended to out. Each begin_object needs a matching end_object for the text to
  // close.
  Writer writer(out, Style::pretty);
  writer.begin_object();
  writer.member("schema", std::uint32_t{1});
  writer.member("app_id", std::string_view("game"));
  // key() alone emits the name; the next begin_object supplies its value.
  writer.key("files");
  writer.begin_object();
  writer.key("bin/game");
  writer.begin_object();
  writer.member("size", std::uint64_t{12});
  writer.member("executable", true);
  writer.end_object();
  writer.end_object();
  writer.end_object();
  // Expected text follows the call sequence above: "schema" before "app_id", unsorted.
  EXPECT_EQ(out, "{\n"
                 "  \"schema\": 1,\n"
                 "  \"app_id\": \"game\",\n"
                 "  \"files\": {\n"
                 "    \"bin/game\": {\n"
                 "      \"size\": 12,\n"
                 "      \"executable\": true\n"
                 "    }\n"
                 "  }\n"
                 "}");
}

} // namespace
} // namespace ombrel::json
