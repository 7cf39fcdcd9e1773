#include <ombrel/patcher/progress.hpp>

#include <string>
#include <utility>

namespace ombrel {

Progress::Progress(bool json, LineWriter write_line)
    : m_json(json), m_write_line(std::move(write_line)) {}

Status Progress::message(std::string_view text) {
  if (!m_json) {
    std::string line(text);
    line += '\n';
    m_write_line(line);
    return {};
  }
  return event(json::Object{{"line", json::Value(text)}, {"type", json::Value("message")}});
}

Status Progress::event(const json::Value& value) {
  if (!m_json) {
    return {};
  }
  std::string line = json::to_compact(value);
  line += '\n';
  m_write_line(line);
  return {};
}

Status Progress::emit_download_progress(std::string_view path, std::uint64_t file_downloaded,
                                        std::uint64_t file_size) {
  // Text mode shows no events; one follows every read, so none is built.
  if (!m_json) {
    return {};
  }
  return event(json::Object{
      {"file_downloaded", json::Value(file_downloaded)},
      {"file_size", json::Value(file_size)},
      {"path", json::Value(path)},
      {"total_bytes", json::Value(total_bytes)},
      {"total_downloaded", json::Value(total_downloaded)},
      {"type", json::Value("progress")},
  });
}

} // namespace ombrel
