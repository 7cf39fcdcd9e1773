/*
 * Checks the syntax of one JSON text while a caller drives the reading. peek_value names the next
 * value's kind and scalar reads a literal, number or string. enter opens a container, and
 * next_element or next_member is then called in a loop until it returns false or none, which also
 * closes that container. m_depth counts the open containers, and m_first records for each one
 * whether it has had no element yet, which decides whether a comma must come first. finish is
 * called once after the top value.
 */
#include "pull.hpp"

#include "number.hpp"
#include "string.hpp"

namespace ombrel::json::detail {
namespace {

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

// These are the bytes that can begin null, true, false, a number or a string; a malformed scalar
// still passes here and fails inside scalar().
bool starts_scalar(unsigned char c) {
  return c == 'n' || c == 't' || c == 'f' || c == '-' || c == '"' || (c >= '0' && c <= '9');
}

} // namespace

Result<Kind> Pull::peek_value() {
  if (!m_in.skip_whitespace()) {
    return m_in.peek_error(k_eof_value);
  }
  const unsigned char c = m_in.peek();
  if (c == '[') {
    return Kind::array;
  }
  if (c == '{') {
    return Kind::object;
  }
  if (starts_scalar(c)) {
    return Kind::scalar;
  }
  return m_in.peek_error(k_expected_value);
}

Result<Value> Pull::scalar() {
  // This relies on peek_value having found a scalar start, so there is a byte to peek. A '-' is
  // consumed here because parse_number expects it to be gone already.
  switch (m_in.peek()) {
  case 'n':
    return literal("null", nullptr);
  case 't':
    return literal("true", true);
  case 'f':
    return literal("false", false);
  case '-':
    m_in.advance();
    return parse_number(m_in, Sign::negative);
  case '"':
    m_in.advance();
    return Value(OMBREL_TRY(parse_string(m_in)));
  default:
    return parse_number(m_in, Sign::positive);
  }
}

// The first letter is known to match; each further byte is consumed before
// it is compared.
Result<Value> Pull::literal(std::string_view word, Value result) {
  m_in.advance();
  for (const char expected : word.substr(1)) {
    if (m_in.at_end()) {
      // Input that ends partway through a word, as in "tru", is reported as an end-of-input error
      // rather than an unknown identifier.
      return m_in.consumed_error(k_eof_value);
    }
    const unsigned char c = m_in.peek();
    m_in.advance();
    if (c != static_cast<unsigned char>(expected)) {
      return m_in.consumed_error(k_expected_ident);
    }
  }
  return result;
}

Status Pull::enter() {
  // m_first has k_max_depth slots, so opening a 128th level is refused before it could index past
  // them.
  if (m_depth == k_max_depth) {
    return m_in.peek_error(k_recursion_limit);
  }
  m_first[m_depth++] = true;
  m_in.advance();
  return {};
}

bool Pull::take_first() noexcept {
  const bool first = m_first[m_depth - 1];
  m_first[m_depth - 1] = false;
  return first;
}

Result<bool> Pull::next_element() {
  m_in.release_consumed();
  if (!m_in.skip_whitespace()) {
    return m_in.peek_error(k_eof_list);
  }
  if (m_in.peek() == ']') {
    m_in.advance();
    // Closing drops this level, so the caller's loop ends and the enclosing container's m_first
    // entry is the current one again.
    --m_depth;
    return false;
  }
  // Only the first entry may come without a comma; for "[1 2]" the second call finds '2' where a
  // ',' belongs.
  if (!take_first()) {
    if (m_in.peek() != ',') {
      return m_in.peek_error(k_list_separator);
    }
    m_in.advance();
    // If the text ends right after the comma, true is still returned, and the caller's peek_value
    // then reports the end of input.
    if (m_in.skip_whitespace() && m_in.peek() == ']') {
      return m_in.peek_error(k_trailing_comma);
    }
  }
  return true;
}

Result<std::optional<std::string>> Pull::next_member() {
  m_in.release_consumed();
  if (!m_in.skip_whitespace()) {
    return m_in.peek_error(k_eof_object);
  }
  if (m_in.peek() == '}') {
    m_in.advance();
    --m_depth;
    return std::nullopt;
  }
  if (!take_first()) {
    if (m_in.peek() != ',') {
      return m_in.peek_error(k_object_separator);
    }
    m_in.advance();
    if (!m_in.skip_whitespace()) {
      return m_in.peek_error(k_eof_value);
    }
    if (m_in.peek() == '}') {
      return m_in.peek_error(k_trailing_comma);
    }
  }
  if (m_in.peek() != '"') {
    return m_in.peek_error(k_key_not_string);
  }
  m_in.advance();
  std::string name = OMBREL_TRY(parse_string(m_in));
  if (!m_in.skip_whitespace()) {
    return m_in.peek_error(k_eof_object);
  }
  if (m_in.peek() != ':') {
    return m_in.peek_error(k_expected_colon);
  }
  m_in.advance();
  return name;
}

// Recursion goes only through arrays and objects, and enter() stops it at
// 127 levels, so hostile input cannot exhaust the stack.
Status Pull::skip_value() {
  const Kind kind = OMBREL_TRY(peek_value());
  if (kind == Kind::scalar) {
    OMBREL_TRY(scalar());
    return {};
  }
  OMBREL_TRY(enter());
  if (kind == Kind::array) {
    while (OMBREL_TRY(next_element())) {
      OMBREL_TRY(skip_value());
    }
  } else {
    while (OMBREL_TRY(next_member())) {
      OMBREL_TRY(skip_value());
    }
  }
  return {};
}

Status Pull::finish() {
  // skip_whitespace reports whether any byte is left, so anything other than whitespace after the
  // value fails.
  if (m_in.skip_whitespace()) {
    return m_in.peek_error(k_trailing_characters);
  }
  return {};
}

} // namespace ombrel::json::detail
