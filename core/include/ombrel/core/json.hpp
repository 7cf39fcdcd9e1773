#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ombrel::json {

struct Value;
using Array = std::vector<Value>;
// std::string orders by unsigned bytes, which is the key order every object
// and map of this system is printed in.
using Object = std::map<std::string, Value, std::less<>>;

// A generic JSON value. Integers that fit 64 bits stay integers: non-negative
// ones as uint64_t, negative ones as int64_t; every other number is a double.
struct Value {
  std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      data;

  Value() : data(nullptr) {}
  Value(std::nullptr_t) : data(nullptr) {}
  Value(bool b) : data(b) {}
  Value(std::uint64_t n) : data(n) {}
  Value(std::int64_t n) : data(n) {}
  Value(double x) : data(x) {}
  Value(std::string s) : data(std::move(s)) {}
  Value(std::string_view s) : data(std::string(s)) {}
  Value(const char* s) : data(std::string(s)) {}
  Value(Array a) : data(std::move(a)) {}
  Value(Object o) : data(std::move(o)) {}

  template <class T>
  [[nodiscard]] const T* get_if() const noexcept {
    return std::get_if<T>(&data);
  }
};

enum class Style { compact, pretty };

// Streams JSON text into a string. Compact: no whitespace at all. Pretty: two
// spaces per level, each member or element on its own line, "{}" and "[]" for
// empty containers. No line feed is added after the top-level value.
class Writer {
public:
  Writer(std::string& out, Style style) : m_out(out), m_style(style) {}

  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  void string(std::string_view text);
  void uint(std::uint64_t n);
  void integer(std::int64_t n);
  void number(double x);
  void boolean(bool b);
  void null();
  void value(const Value& v);

  // A member of an object: key and value in one call.
  template <class T>
  void member(std::string_view name, const T& v) {
    key(name);
    write_member_value(v);
  }

private:
  struct Level {
    bool is_array;
    bool empty = true;
  };

  void before_value();
  void separator(Level& level);
  void newline_indent();
  void write_member_value(std::string_view s) { string(s); }
  void write_member_value(const std::string& s) { string(s); }
  void write_member_value(const char* s) { string(s); }
  void write_member_value(bool b) { boolean(b); }
  void write_member_value(std::uint64_t n) { uint(n); }
  void write_member_value(std::uint32_t n) { uint(n); }
  void write_member_value(const Value& v) { value(v); }

  std::string& m_out;
  Style m_style;
  std::vector<Level> m_levels;
  bool m_after_key = false;
};

// Appends `text` as a JSON string: quote and backslash escaped, \b \t \n \f \r
// by name, other controls as \u00xx with lower-case hex, everything else
// ("/", U+007F and non-ASCII included) as raw UTF-8.
void write_string(std::string& out, std::string_view text);

[[nodiscard]] std::string to_compact(const Value& value);
[[nodiscard]] std::string to_pretty(const Value& value);

} // namespace ombrel::json
