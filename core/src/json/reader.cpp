#include "pull.hpp"

#include <ombrel/core/json_reader.hpp>

namespace ombrel::json {
namespace {

using detail::Kind;
using detail::Pull;

// Depth is bounded by Pull::enter, so the recursion is too.
Result<Value> read_value(Pull& in) {
  const Kind kind = OMBREL_TRY(in.peek_value());
  if (kind == Kind::scalar) {
    return in.scalar();
  }
  OMBREL_TRY(in.enter());
  if (kind == Kind::array) {
    Array elements;
    while (OMBREL_TRY(in.next_element())) {
      elements.push_back(OMBREL_TRY(read_value(in)));
    }
    return elements;
  }
  Object members;
  while (auto name = OMBREL_TRY(in.next_member())) {
    Value member = OMBREL_TRY(read_value(in));
    // Documents written by this system list keys in byte order; appending
    // those at the end skips a search among long, similar paths.
    if (members.empty() || members.rbegin()->first < *name) {
      members.emplace_hint(members.end(), std::move(*name), std::move(member));
    } else {
      // A later member of the same name replaces the earlier one.
      members.insert_or_assign(std::move(*name), std::move(member));
    }
  }
  return members;
}

} // namespace

Result<Value> parse(std::span<const std::byte> text) {
  Pull in(text);
  Value value = OMBREL_TRY(read_value(in));
  OMBREL_TRY(in.finish());
  return value;
}

} // namespace ombrel::json
