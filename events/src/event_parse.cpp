/*
 * Turns one line of --json-progress output into a ParsedLine. parse() requires a JSON object with
 * a string "type". read_event() then offers that type to each alternative of Event in variant
 * order. The first alternative whose type matches reads its members through Members in its Layout
 * order, and a type that no alternative claims becomes an Unknown holding it. Every failure
 * message names the event and member, and parse_event() keeps the error's chain in a ReadError.
 */
#include "layout.hpp"

#include <ombrel/events/read.hpp>

#include <ombrel/core/error.hpp>
#include <ombrel/core/json.hpp>
#include <ombrel/core/json_reader.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace ombrel::events {
namespace {

// Reads the members of one event object, naming the event in every error.
class Members {
public:
  // Holds a reference to the object and a view of the type's text, both of which must outlive it;
  // members that no layout names are never looked up, so extra members in a line are ignored.
  Members(const json::Object& object, std::string_view type) : m_object(object), m_type(type) {}

  [[nodiscard]] Status read(std::string_view name, std::string& into) const {
    const json::Value* value = OMBREL_TRY(find(name));
    const auto* text = value->get_if<std::string>();
    if (text == nullptr) {
      return fail(member_error(name, "a string"));
    }
    into = *text;
    return {};
  }

  [[nodiscard]] Status read(std::string_view name, std::uint64_t& into) const {
    const json::Value* value = OMBREL_TRY(find(name));
    const auto* count = value->get_if<std::uint64_t>();
    if (count == nullptr) {
      return fail(member_error(name, "an unsigned integer"));
    }
    into = *count;
    return {};
  }

  [[nodiscard]] Status read(std::string_view name, bool& into) const {
    const json::Value* value = OMBREL_TRY(find(name));
    const auto* flag = value->get_if<bool>();
    if (flag == nullptr) {
      return fail(member_error(name, "true or false"));
    }
    into = *flag;
    return {};
  }

  [[nodiscard]] Status read(std::string_view name, std::vector<std::string>& into) const {
    const json::Value* value = OMBREL_TRY(find(name));
    const auto* array = value->get_if<json::Array>();
    if (array == nullptr) {
      return fail(member_error(name, "an array of strings"));
    }
    // into is cleared first, but an element that is not a string fails after the earlier ones were
    // appended, leaving into partly filled.
    into.clear();
    for (const json::Value& element : *array) {
      const auto* text = element.get_if<std::string>();
      if (text == nullptr) {
        return fail(member_error(name, "an array of strings"));
      }
      into.push_back(*text);
    }
    return {};
  }

  // A member that may be left out.
  [[nodiscard]] Status read(std::string_view name, std::optional<std::string>& into) const {
    // Absent leaves it empty; when present it must be a string like any required member, so a
    // present non-string value fails.
    into.reset();
    if (m_object.find(name) == m_object.end()) {
      return {};
    }
    return read(name, into.emplace());
  }

private:
  [[nodiscard]] Result<const json::Value*> find(std::string_view name) const {
    const auto found = m_object.find(name);
    if (found == m_object.end()) {
      // For example, a "resume" line without "path" fails with: 'resume' event lacks member
      // 'path'.
      return fail("'" + std::string(m_type) + "' event lacks member '" + std::string(name) + "'");
    }
    return &found->second;
  }

  [[nodiscard]] std::string member_error(std::string_view name, std::string_view wanted) const {
    return "member '" + std::string(name) + "' of a '" + std::string(m_type) + "' event is not " +
           std::string(wanted);
  }

  const json::Object& m_object;
  std::string_view m_type;
};

// The event of kind `Kind` when `type` names it. Members are assigned one by
// one into a built event rather than gathered into an aggregate initializer:
// an early error return from inside one would skip destroying the members
// already built there (GCC), leaking their memory.
template <class Kind>
std::optional<Result<Event>> read_if(const Members& members, std::string_view type) {
  // Unknown never claims a type, so it is reached only through the fallback at the end of
  // read_event.
  if constexpr (std::is_same_v<Kind, Unknown>) {
    return std::nullopt;
  } else if constexpr (std::is_same_v<Kind, Message>) {
    // A Message has no Layout: its one member "line" is read here, and the constructor derives the
    // fact from it.
    if (type != k_message_type) {
      return std::nullopt;
    }
    std::string line;
    OMBREL_TRY(members.read(k_line_key, line));
    return Event(Message(std::move(line)));
  } else {
    if (type != Layout<Kind>::type) {
      return std::nullopt;
    }
    Kind event;
    Status status;
    // Returning false on the first failing member stops each_member and leaves that error in
    // status.
    each_member<Kind>([&](const auto& member) {
      status = members.read(member.key, event.*member.field);
      return status.has_value();
    });
    if (!status) {
      return std::unexpected(std::move(status).error());
    }
    return Event(std::move(event));
  }
}

template <std::size_t... Index>
Result<Event> read_event(const Members& members, std::string_view type,
                         std::index_sequence<Index...>) {
  std::optional<Result<Event>> read;
  (void)((read = read_if<std::variant_alternative_t<Index, Event>>(members, type)) || ...);
  if (read) {
    return std::move(*read);
  }
  return Unknown{std::string(type)};
}

Result<Event> parse(std::string_view line) {
  // json::parse takes bytes, so the text is viewed as bytes without a copy.
  const auto bytes = std::as_bytes(std::span(line.data(), line.size()));
  const json::Value value = OMBREL_TRY_CONTEXT(json::parse(bytes), "read event line");
  const auto* object = value.get_if<json::Object>();
  if (object == nullptr) {
    return fail("event line is not a JSON object");
  }
  const auto type = object->find(k_type_key);
  if (type == object->end() || type->second.get_if<std::string>() == nullptr) {
    return fail("event line has no string member '" + std::string(k_type_key) + "'");
  }
  // name refers into value, which lives until parse returns, so the views that Members keeps stay
  // valid for the whole read.
  const std::string& name = *type->second.get_if<std::string>();
  return read_event(Members(*object, name), name,
                    std::make_index_sequence<std::variant_size_v<Event>>());
}

} // namespace

ParsedLine parse_event(std::string_view line) {
  Result<Event> event = parse(line);
  if (!event) {
    // Only the error's chain carries over into the ReadError.
    return ReadError{event.error().chain()};
  }
  return std::move(*event);
}

} // namespace ombrel::events
