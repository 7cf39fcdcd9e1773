/*
 * Turns a Value tree into JSON text, either compact or indented by two spaces per level. value()
 * walks the tree and calls the begin, end, key and scalar writers, which place commas and line
 * breaks through before_value or separator. m_levels holds one entry per open container, recording
 * whether it is an array and whether it is still empty. m_after_key tells the next value that
 * key() has already written its separator. Calls must nest properly, and inside an object every
 * value must follow a key().
 */
#include <ombrel/core/json.hpp>

#include <array>
#include <charconv>
#include <cmath>

namespace ombrel::json {

void write_string(std::string& out, std::string_view text) {
  static constexpr char k_hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t clean_from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const char* named = nullptr;
    switch (c) {
    case '"':
      named = "\\\"";
      break;
    case '\\':
      named = "\\\\";
      break;
    case '\b':
      named = "\\b";
      break;
    case '\t':
      named = "\\t";
      break;
    case '\n':
      named = "\\n";
      break;
    case '\f':
      named = "\\f";
      break;
    case '\r':
      named = "\\r";
      break;
    default:
      // Only bytes below 0x20 without a short name fall through with named left null.
      if (c >= 0x20) {
        continue;
      }
    }
    out.append(text.substr(clean_from, i - clean_from));
    clean_from = i + 1;
    if (named != nullptr) {
      out += named;
    } else {
      out += "\\u00";
      out.push_back(k_hex[c >> 4]);
      out.push_back(k_hex[c & 0xF]);
    }
  }
  out.append(text.substr(clean_from));
  out.push_back('"');
}

void Writer::newline_indent() {
  m_out.push_back('\n');
  m_out.append(m_levels.size() * 2, ' ');
}

void Writer::separator(Level& level) {
  if (!level.empty) {
    m_out.push_back(',');
  }
  level.empty = false;
  if (m_style == Style::pretty) {
    newline_indent();
  }
}

void Writer::before_value() {
  // key() has already written the comma and line break that this value needs.
  if (m_after_key) {
    m_after_key = false;
    return;
  }
  if (!m_levels.empty() && m_levels.back().is_array) {
    separator(m_levels.back());
  }
}

void Writer::begin_object() {
  before_value();
  m_out.push_back('{');
  m_levels.push_back(Level{.is_array = false});
}

void Writer::key(std::string_view name) {
  separator(m_levels.back());
  write_string(m_out, name);
  m_out += m_style == Style::pretty ? ": " : ":";
  m_after_key = true;
}

void Writer::end_object() {
  const bool empty = m_levels.back().empty;
  m_levels.pop_back();
  // Popping first indents the closer one level less than the members, and an empty container
  // prints as "{}" on one line.
  if (m_style == Style::pretty && !empty) {
    newline_indent();
  }
  m_out.push_back('}');
}

void Writer::begin_array() {
  before_value();
  m_out.push_back('[');
  m_levels.push_back(Level{.is_array = true});
}

void Writer::end_array() {
  const bool empty = m_levels.back().empty;
  m_levels.pop_back();
  if (m_style == Style::pretty && !empty) {
    newline_indent();
  }
  m_out.push_back(']');
}

void Writer::string(std::string_view text) {
  before_value();
  write_string(m_out, text);
}

void Writer::uint(std::uint64_t n) {
  before_value();
  std::array<char, 24> buffer{};
  // 24 bytes hold any 64-bit integer, whose longest form is 20 characters.
  const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), n).ptr;
  m_out.append(buffer.data(), end);
}

void Writer::integer(std::int64_t n) {
  before_value();
  std::array<char, 24> buffer{};
  const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), n).ptr;
  m_out.append(buffer.data(), end);
}

void Writer::number(double x) {
  before_value();
  if (!std::isfinite(x)) {
    // JSON has no infinity or NaN, so these values are written as null.
    m_out += "null";
    return;
  }
  std::array<char, 32> buffer{};
  // With no format given, to_chars writes the shortest text that reads back as the same double.
  const auto end = std::to_chars(buffer.data(), buffer.data() + buffer.size(), x).ptr;
  const std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
  m_out += text;
  // Without ".0", 3.0 would print as "3" and be parsed back as an integer instead of a double.
  if (text.find_first_of(".e") == std::string_view::npos) {
    m_out += ".0";
  }
}

void Writer::boolean(bool b) {
  before_value();
  m_out += b ? "true" : "false";
}

void Writer::null() {
  before_value();
  m_out += "null";
}

void Writer::value(const Value& v) {
  struct Visit {
    Writer& w;
    void operator()(std::nullptr_t) const { w.null(); }
    void operator()(bool b) const { w.boolean(b); }
    void operator()(std::uint64_t n) const { w.uint(n); }
    void operator()(std::int64_t n) const { w.integer(n); }
    void operator()(double x) const { w.number(x); }
    void operator()(const std::string& s) const { w.string(s); }
    void operator()(const Array& a) const {
      w.begin_array();
      for (const Value& element : a) {
        w.value(element);
      }
      w.end_array();
    }
    void operator()(const Object& o) const {
      w.begin_object();
      for (const auto& [name, member] : o) {
        w.key(name);
        w.value(member);
      }
      w.end_object();
    }
  };
  // Each alternative of the variant goes to its own writer, and containers recurse through
  // value().
  std::visit(Visit{*this}, v.data);
}

std::string to_compact(const Value& value) {
  std::string out;
  out.reserve(128);
  Writer(out, Style::compact).value(value);
  return out;
}

std::string to_pretty(const Value& value) {
  std::string out;
  out.reserve(128);
  Writer(out, Style::pretty).value(value);
  return out;
}

} // namespace ombrel::json
