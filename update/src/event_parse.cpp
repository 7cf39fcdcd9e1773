/*
 * Turns one line of the patcher's JSON progress into a typed Event. parse_event checks that the
 * line is a JSON object with a string "type". read_event then picks the event by that name and
 * reads each member it needs through Members, which names the event and member in every error. A
 * type it does not know becomes Unknown carrying only that name, and members it does not ask for
 * are ignored.
 */
#include <ombrel/update/events.hpp>

#include <ombrel/core/json.hpp>
#include <ombrel/core/json_reader.hpp>

#include <cstdint>
#include <span>
#include <string>
#include <utility>

namespace ombrel::events {
namespace {

// Reads the members of one event object, naming the event in every error.
class Members {
public:
  // Holds references only: the object and the type text must outlive it, as they do in
  // parse_event, where the type is a string inside the object.
  Members(const json::Object& object, std::string_view type) : m_object(object), m_type(type) {}

  [[nodiscard]] Result<std::string> text(std::string_view name) const {
    const json::Value* value = OMBREL_TRY(find(name));
    if (const auto* text = value->get_if<std::string>()) {
      return *text;
    }
    return fail(member_error(name, "a string"));
  }

  // Only a value the JSON reader holds as an unsigned 64-bit integer passes; a member holding a
  // string, for one, fails with "is not an unsigned integer".
  [[nodiscard]] Result<std::uint64_t> count(std::string_view name) const {
    const json::Value* value = OMBREL_TRY(find(name));
    if (const auto* count = value->get_if<std::uint64_t>()) {
      return *count;
    }
    return fail(member_error(name, "an unsigned integer"));
  }

private:
  // A missing member reads, for example, "'verify' event lacks member 'path'".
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

// Every member is read into a local before the event is built: an early
// error return from inside an aggregate initializer would skip destroying the
// members already built there (GCC), leaking their memory.
Result<Event> read_event(const Members& m, std::string_view type) {
  // Members are read in the order written, so the first one missing or mistyped is the one
  // reported: a verify event lacking both checked and path reports checked.
  if (type == "message") {
    std::string line = OMBREL_TRY(m.text("line"));
    return Message{.line = std::move(line)};
  }
  if (type == "verify") {
    const std::uint64_t checked = OMBREL_TRY(m.count("checked"));
    std::string path = OMBREL_TRY(m.text("path"));
    const std::uint64_t total = OMBREL_TRY(m.count("total"));
    return Verify{.checked = checked, .path = std::move(path), .total = total};
  }
  if (type == "manifest") {
    std::string app_id = OMBREL_TRY(m.text("app_id"));
    const std::uint64_t changed_files = OMBREL_TRY(m.count("changed_files"));
    std::string channel = OMBREL_TRY(m.text("channel"));
    const std::uint64_t total_bytes = OMBREL_TRY(m.count("total_bytes"));
    const std::uint64_t total_files = OMBREL_TRY(m.count("total_files"));
    std::string version = OMBREL_TRY(m.text("version"));
    return Manifest{.app_id = std::move(app_id),
                    .changed_files = changed_files,
                    .channel = std::move(channel),
                    .total_bytes = total_bytes,
                    .total_files = total_files,
                    .version = std::move(version)};
  }
  if (type == "file_start") {
    std::string path = OMBREL_TRY(m.text("path"));
    std::string sha256 = OMBREL_TRY(m.text("sha256"));
    const std::uint64_t size = OMBREL_TRY(m.count("size"));
    return FileStart{.path = std::move(path), .sha256 = std::move(sha256), .size = size};
  }
  if (type == "progress") {
    const std::uint64_t file_downloaded = OMBREL_TRY(m.count("file_downloaded"));
    const std::uint64_t file_size = OMBREL_TRY(m.count("file_size"));
    std::string path = OMBREL_TRY(m.text("path"));
    const std::uint64_t total_bytes = OMBREL_TRY(m.count("total_bytes"));
    const std::uint64_t total_downloaded = OMBREL_TRY(m.count("total_downloaded"));
    return Progress{.file_downloaded = file_downloaded,
                    .file_size = file_size,
                    .path = std::move(path),
                    .total_bytes = total_bytes,
                    .total_downloaded = total_downloaded};
  }
  if (type == "file_done") {
    std::string path = OMBREL_TRY(m.text("path"));
    const std::uint64_t size = OMBREL_TRY(m.count("size"));
    const std::uint64_t total_bytes = OMBREL_TRY(m.count("total_bytes"));
    const std::uint64_t total_downloaded = OMBREL_TRY(m.count("total_downloaded"));
    return FileDone{.path = std::move(path),
                    .size = size,
                    .total_bytes = total_bytes,
                    .total_downloaded = total_downloaded};
  }
  if (type == "complete") {
    const std::uint64_t changed_files = OMBREL_TRY(m.count("changed_files"));
    std::string channel = OMBREL_TRY(m.text("channel"));
    const std::uint64_t total_bytes = OMBREL_TRY(m.count("total_bytes"));
    std::string version = OMBREL_TRY(m.text("version"));
    return Complete{.changed_files = changed_files,
                    .channel = std::move(channel),
                    .total_bytes = total_bytes,
                    .version = std::move(version)};
  }
  // Any other type name succeeds as Unknown; none of its members are checked.
  return Unknown{.type = std::string(type)};
}

} // namespace

Result<Event> parse_event(std::string_view line) {
  // The JSON reader takes bytes; this views the line's own characters without copying them.
  const auto bytes = std::as_bytes(std::span(line.data(), line.size()));
  // A line that is not valid JSON fails with "read event line" added as context.
  const json::Value value = OMBREL_TRY_CONTEXT(json::parse(bytes), "read event line");
  const auto* object = value.get_if<json::Object>();
  if (object == nullptr) {
    return fail("event line is not a JSON object");
  }
  const auto type = object->find("type");
  // A missing "type" and a non-string one, such as a number, fail alike.
  if (type == object->end() || type->second.get_if<std::string>() == nullptr) {
    return fail("event line has no string member 'type'");
  }
  // name refers into `value`, which lives until this function returns, so the string_view kept by
  // Members stays valid through read_event.
  const std::string& name = *type->second.get_if<std::string>();
  return read_event(Members(*object, name), name);
}

} // namespace ombrel::events
