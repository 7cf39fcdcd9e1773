#include <ombrel/update/events.hpp>

#include <ombrel/core/json.hpp>
#include <ombrel/core/json_reader.hpp>

#include <span>

namespace ombrel::events {
namespace {

// Reads the members of one event object, naming the event in every error.
class Members {
public:
  Members(const json::Object& object, std::string_view type) : m_object(object), m_type(type) {}

  [[nodiscard]] Result<std::string> text(std::string_view name) const {
    const json::Value* value = OMBREL_TRY(find(name));
    if (const auto* text = value->get_if<std::string>()) {
      return *text;
    }
    return fail(member_error(name, "a string"));
  }

  [[nodiscard]] Result<std::uint64_t> count(std::string_view name) const {
    const json::Value* value = OMBREL_TRY(find(name));
    if (const auto* count = value->get_if<std::uint64_t>()) {
      return *count;
    }
    return fail(member_error(name, "an unsigned integer"));
  }

private:
  [[nodiscard]] Result<const json::Value*> find(std::string_view name) const {
    const auto found = m_object.find(name);
    if (found == m_object.end()) {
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

Result<Event> read_event(const Members& m, std::string_view type) {
  if (type == "message") {
    return Message{.line = OMBREL_TRY(m.text("line"))};
  }
  if (type == "verify") {
    return Verify{.checked = OMBREL_TRY(m.count("checked")),
                  .path = OMBREL_TRY(m.text("path")),
                  .total = OMBREL_TRY(m.count("total"))};
  }
  if (type == "manifest") {
    return Manifest{.app_id = OMBREL_TRY(m.text("app_id")),
                    .changed_files = OMBREL_TRY(m.count("changed_files")),
                    .channel = OMBREL_TRY(m.text("channel")),
                    .total_bytes = OMBREL_TRY(m.count("total_bytes")),
                    .total_files = OMBREL_TRY(m.count("total_files")),
                    .version = OMBREL_TRY(m.text("version"))};
  }
  if (type == "file_start") {
    return FileStart{.path = OMBREL_TRY(m.text("path")),
                     .sha256 = OMBREL_TRY(m.text("sha256")),
                     .size = OMBREL_TRY(m.count("size"))};
  }
  if (type == "progress") {
    return Progress{.file_downloaded = OMBREL_TRY(m.count("file_downloaded")),
                    .file_size = OMBREL_TRY(m.count("file_size")),
                    .path = OMBREL_TRY(m.text("path")),
                    .total_bytes = OMBREL_TRY(m.count("total_bytes")),
                    .total_downloaded = OMBREL_TRY(m.count("total_downloaded"))};
  }
  if (type == "file_done") {
    return FileDone{.path = OMBREL_TRY(m.text("path")),
                    .size = OMBREL_TRY(m.count("size")),
                    .total_bytes = OMBREL_TRY(m.count("total_bytes")),
                    .total_downloaded = OMBREL_TRY(m.count("total_downloaded"))};
  }
  if (type == "complete") {
    return Complete{.changed_files = OMBREL_TRY(m.count("changed_files")),
                    .channel = OMBREL_TRY(m.text("channel")),
                    .total_bytes = OMBREL_TRY(m.count("total_bytes")),
                    .version = OMBREL_TRY(m.text("version"))};
  }
  return Unknown{.type = std::string(type)};
}

} // namespace

Result<Event> parse_event(std::string_view line) {
  const auto bytes = std::as_bytes(std::span(line.data(), line.size()));
  const json::Value value = OMBREL_TRY_CONTEXT(json::parse(bytes), "read event line");
  const auto* object = value.get_if<json::Object>();
  if (object == nullptr) {
    return fail("event line is not a JSON object");
  }
  const auto type = object->find("type");
  if (type == object->end() || type->second.get_if<std::string>() == nullptr) {
    return fail("event line has no string member 'type'");
  }
  const std::string& name = *type->second.get_if<std::string>();
  return read_event(Members(*object, name), name);
}

} // namespace ombrel::events
