#include "layout.hpp"

#include <ombrel/events/write.hpp>

#include <ombrel/core/json.hpp>

#include <string>
#include <utility>
#include <variant>

namespace ombrel::events {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

template <class Kind>
json::Object object_of(const Kind& event) {
  json::Object object{{std::string(k_type_key), Layout<Kind>::type}};
  each_member<Kind>([&](const auto& member) {
    object.emplace(member.key, json::Value(event.*member.field));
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
