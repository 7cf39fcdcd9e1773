#include "cursor.hpp"
#include "number.hpp"
#include "string.hpp"

#include <ombrel/core/json_reader.hpp>

namespace ombrel::json {
namespace {

using detail::Cursor;

constexpr std::string_view k_expected_value = "expected value";
constexpr std::string_view k_expected_ident = "expected ident";
constexpr std::string_view k_eof_list = "EOF while parsing a list";
constexpr std::string_view k_eof_object = "EOF while parsing an object";
constexpr std::string_view k_list_separator = "expected `,` or `]`";
constexpr std::string_view k_object_separator = "expected `,` or `}`";
constexpr std::string_view k_trailing_comma = "trailing comma";
constexpr std::string_view k_key_not_string = "key must be a string";
constexpr std::string_view k_expected_colon = "expected `:`";
constexpr std::string_view k_recursion_limit = "recursion limit exceeded";
constexpr std::string_view k_trailing_characters = "trailing characters";

// Recursive descent. Recursion goes only through arrays and objects, and the
// depth budget stops it at 127 levels, so hostile input cannot exhaust the
// stack.
class Parser {
public:
  explicit Parser(Cursor& in) : m_in(in) {}

  Result<Value> value() {
    if (!m_in.skip_whitespace()) {
      return m_in.peek_error(detail::k_eof_value);
    }
    const unsigned char c = m_in.peek();
    switch (c) {
    case 'n': return literal("null", nullptr);
    case 't': return literal("true", true);
    case 'f': return literal("false", false);
    case '-': m_in.advance(); return detail::parse_number(m_in, detail::Sign::negative);
    case '"': m_in.advance(); return Value(OMBREL_TRY(detail::parse_string(m_in)));
    case '[': return nested(&Parser::array);
    case '{': return nested(&Parser::object);
    default: break;
    }
    if (c >= '0' && c <= '9') {
      return detail::parse_number(m_in, detail::Sign::positive);
    }
    return m_in.peek_error(k_expected_value);
  }

private:
  // The first letter is known to match; each further byte is consumed
  // before it is compared.
  Result<Value> literal(std::string_view word, Value result) {
    m_in.advance();
    for (const char expected : word.substr(1)) {
      if (m_in.at_end()) {
        return m_in.consumed_error(detail::k_eof_value);
      }
      const unsigned char c = m_in.peek();
      m_in.advance();
      if (c != static_cast<unsigned char>(expected)) {
        return m_in.consumed_error(k_expected_ident);
      }
    }
    return result;
  }

  Result<Value> nested(Result<Value> (Parser::*read)()) {
    if (--m_remaining_depth == 0) {
      return m_in.peek_error(k_recursion_limit);
    }
    auto result = (this->*read)();
    ++m_remaining_depth;
    return result;
  }

  Result<Value> array() {
    m_in.advance();
    Array elements;
    while (true) {
      if (!m_in.skip_whitespace()) {
        return m_in.peek_error(k_eof_list);
      }
      if (m_in.peek() == ']') {
        m_in.advance();
        return elements;
      }
      if (!elements.empty()) {
        if (m_in.peek() != ',') {
          return m_in.peek_error(k_list_separator);
        }
        m_in.advance();
        if (m_in.skip_whitespace() && m_in.peek() == ']') {
          return m_in.peek_error(k_trailing_comma);
        }
      }
      elements.push_back(OMBREL_TRY(value()));
    }
  }

  Result<Value> object() {
    m_in.advance();
    Object members;
    bool first = true;
    while (true) {
      if (!m_in.skip_whitespace()) {
        return m_in.peek_error(k_eof_object);
      }
      if (m_in.peek() == '}') {
        m_in.advance();
        return members;
      }
      if (!first) {
        if (m_in.peek() != ',') {
          return m_in.peek_error(k_object_separator);
        }
        m_in.advance();
        if (!m_in.skip_whitespace()) {
          return m_in.peek_error(detail::k_eof_value);
        }
        if (m_in.peek() == '}') {
          return m_in.peek_error(k_trailing_comma);
        }
      }
      first = false;
      if (m_in.peek() != '"') {
        return m_in.peek_error(k_key_not_string);
      }
      m_in.advance();
      std::string name = OMBREL_TRY(detail::parse_string(m_in));
      if (!m_in.skip_whitespace()) {
        return m_in.peek_error(k_eof_object);
      }
      if (m_in.peek() != ':') {
        return m_in.peek_error(k_expected_colon);
      }
      m_in.advance();
      Value member = OMBREL_TRY(value());
      // Documents written by this system list keys in byte order; appending
      // those at the end skips a search among long, similar paths.
      if (members.empty() || members.rbegin()->first < name) {
        members.emplace_hint(members.end(), std::move(name), std::move(member));
      } else {
        // A later member of the same name replaces the earlier one.
        members.insert_or_assign(std::move(name), std::move(member));
      }
    }
  }

  Cursor& m_in;
  // Levels that may still be opened; entering one that brings it to zero
  // fails, which leaves 127 usable levels.
  int m_remaining_depth = 128;
};

} // namespace

Result<Value> parse(std::span<const std::byte> text) {
  Cursor in(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
  Value value = OMBREL_TRY(Parser(in).value());
  if (in.skip_whitespace()) {
    return in.peek_error(k_trailing_characters);
  }
  return value;
}

} // namespace ombrel::json
