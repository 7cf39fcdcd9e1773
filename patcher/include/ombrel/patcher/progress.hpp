#pragma once

#include <ombrel/core/manifest.hpp>
#include <ombrel/events/event.hpp>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ombrel {

// The run's only channel to whoever started it while things go well: plain
// lines, or with --json-progress one compact JSON object per line. Stages say
// what happened, one method per happening; the reporter owns the moment of
// each line and event and the two running totals they carry, the event
// protocol's library their names and wording.
class Progress {
public:
  // Receives each finished line, "\n" included. It cannot fail: a writer that
  // cannot deliver a line ends the process itself.
  using LineWriter = std::function<void(std::string_view)>;

  Progress(bool json, LineWriter write_line);

  // Sum of the sizes of every file this run downloads, once planning is done.
  [[nodiscard]] std::uint64_t total_bytes() const noexcept { return m_total_bytes; }
  // Bytes accounted as obtained this run; never lowered.
  [[nodiscard]] std::uint64_t total_downloaded() const noexcept { return m_total_downloaded; }

  // The signature policy's outcomes.
  void manifest_unsigned();
  void manifest_signature_unchecked();
  void manifest_verified(std::string_view channel);

  // Planning: one "verify" event per manifest file, the line for a file that
  // already matches, and each planned job's size.
  void verifying(std::string_view path, std::uint64_t checked, std::uint64_t total);
  void file_matches(std::string_view path);
  void job_planned(std::uint64_t size);
  // The "manifest" event, after planning.
  void planned(const Manifest& manifest, std::uint64_t changed_files);

  // One job's download, in the order the download stage meets them.
  void download_started(std::string_view path, std::uint64_t size, std::string_view sha256);
  // A part file that already holds all `size` bytes: counted whole, no request.
  void part_complete(std::string_view path, std::uint64_t size);
  void range_ignored();
  // A download continuing at `offset`: those bytes count as obtained.
  void resuming(std::string_view path, std::uint64_t offset, std::uint64_t size);
  // `count` more bytes written; the part file now holds `on_disk`.
  void received(std::string_view path, std::uint64_t count, std::uint64_t on_disk,
                std::uint64_t size);
  void transfer_done(std::uint64_t length, std::uint64_t received_this_run);
  void download_done(std::string_view path, std::uint64_t size);

  void pruning(std::string_view path);

  // The "complete" event and the final line.
  void completed(const Manifest& manifest, std::uint64_t changed_files);

private:
  // Text mode: the fact's line as it is. JSON mode: its "message" event.
  void message(const events::MessageFact& fact);
  // JSON mode only.
  void event(const events::Event& event);
  void download_progress(std::string_view path, std::uint64_t file_downloaded,
                         std::uint64_t file_size);

  bool m_json;
  LineWriter m_write_line;
  std::uint64_t m_total_bytes = 0;
  std::uint64_t m_total_downloaded = 0;
};

} // namespace ombrel
