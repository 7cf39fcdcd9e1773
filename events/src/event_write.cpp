/*
 * json_line() turns an Event into one line. A Message becomes its line and type, an Unknown its
 * type alone, and every other kind an object that object_of() builds from its Layout. The object
 * is written compact and followed by '\n'.
 */
#include "layout.hpp"

#include <ombrel/events/write.hpp>

#include <ombrel/core/json.hpp>

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace ombrel::events {
namespace {

// Merges the lambdas into one visitor; for Message and Unknown the non-template lambdas win over
// the generic one, which takes every other kind.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

json::Value value_of(const std::vector<std::string>& texts) {
  json::Array array;
  array.reserve(texts.size());
  for (const std::string& text : texts) {
    array.emplace_back(text);
  }
  return json::Value(std::move(array));
}

template <class Value>
json::Value value_of(const Value& value) {
  return json::Value(value);
}

template <class Kind>
json::Object object_of(const Kind& event) {
  json::Object object{{std::string(k_type_key), Layout<Kind>::type}};
  each_member<Kind>([&](const auto& member) {
    const auto& value = event.*member.field;
    // An absent optional member is left out of the line, and the reader turns that absence back
    // into an empty optional.
    if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::optional<std::string>>) {
      if (value) {
        object.emplace(member.key, json::Value(*value));
      }
    } else {
      object.emplace(member.key, value_of(value));
    }
    return true;
  });
  return object;
}

} // namespace

std::string json_line(const Event& event) {
  json::Object object =
      std::visit(Overloaded{
                     [](const Message& message) {
                       return json::Object{{std::string(k_line_key), message.line()},
                                           {std::string(k_type_key), k_message_type}};
                     },
                     [](const Unknown& unknown) {
                       return json::Object{{std::string(k_type_key), unknown.type}};
                     },
                     [](const auto& known) { return object_of(known); },
                 },
                 event);
  std::string line = json::to_compact(json::Value(std::move(object)));
  line += '\n';
  return line;
}

} // namespace ombrel::events
