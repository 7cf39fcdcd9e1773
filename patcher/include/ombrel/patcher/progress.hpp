#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/core/json.hpp>

#include <cstdint>
#include <functional>
#include <string_view>

namespace ombrel {

// The run's only channel to whoever started it while things go well: plain
// lines, or with --json-progress one compact JSON object per line.
class Progress {
public:
  // Receives each finished line, "\n" included.
  using LineWriter = std::function<void(std::string_view)>;

  explicit Progress(bool json, LineWriter write_line);

  // Sum of the sizes of every file this run downloads; set by planning.
  std::uint64_t total_bytes = 0;
  // Bytes accounted as obtained this run; only the download stage raises it.
  std::uint64_t total_downloaded = 0;

  [[nodiscard]] bool json() const noexcept { return m_json; }

  // Text mode: the line as it is. JSON mode: {"line":...,"type":"message"}.
  [[nodiscard]] Status message(std::string_view text);
  // JSON mode: the object in compact form on one line. Text mode: nothing.
  [[nodiscard]] Status event(const json::Value& value);
  // The "progress" event for one file, with both running totals.
  [[nodiscard]] Status emit_download_progress(std::string_view path,
                                              std::uint64_t file_downloaded,
                                              std::uint64_t file_size);

private:
  bool m_json;
  LineWriter m_write_line;
};

} // namespace ombrel
