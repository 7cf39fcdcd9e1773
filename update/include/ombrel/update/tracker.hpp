#pragma once

#include <ombrel/events/event.hpp>
#include <ombrel/update/speed_meter.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace ombrel::update {

enum class Stage {
  fetching_manifest, // nothing heard yet: the manifest is on its way
  checking,          // files on disk are compared with the manifest
  downloading,       // a changed file's bytes are on their way
  verifying,         // a downloaded file is checked and put in place
  pruning,
  complete,
};

// One look at the bytes the patcher's sockets have received.
enum class Receipt {
  arrived, // more than at the last look
  none,    // nothing since the last look
  unseen,  // the system does not show them
};

// Follows the runs of the patcher that one update makes through their
// events: where the current one is, how far the update got, and how long it
// has waited on the network. Time is passed in. Byte and file counts are
// the update's: an attempt after a failed one adds to them, and they never
// go backwards.
class RunTracker {
public:
  explicit RunTracker(Clock::time_point started);

  // The patcher runs again; it will check every file once more.
  void begin_attempt(Clock::time_point now);

  // The resume of a file when `event` shows one: its first progress jumps
  // past what one read brings, or lands exactly where an earlier attempt
  // left it, or the part file was already whole.
  std::optional<events::Resume> on_event(const events::Event& event, Clock::time_point now);
  void on_receipt(Receipt receipt, Clock::time_point now);
  // The delta step built `path`'s whole part file before the patcher ran:
  // `fetched` bytes came over the network, `reused` from the install. The
  // patcher then finds it whole, which is no resume of an earlier run.
  void on_delta_file(const std::string& path, std::uint64_t reused, std::uint64_t fetched);

  // Whether the patcher is waiting on the network: for the manifest, or
  // inside a download.
  [[nodiscard]] bool waits_on_network() const noexcept;

  // How long the patcher has waited for a byte, while it waits on the
  // network. Before its first line the patcher says nothing of the bytes it
  // gets, so that wait is only known while its sockets can be seen.
  [[nodiscard]] std::optional<Clock::duration> waiting_for(Clock::time_point now) const;

  // How long since the patcher last showed progress: a line it printed, a
  // byte its sockets received, or its start.
  [[nodiscard]] Clock::duration idle_for(Clock::time_point now) const { return now - m_last_sign; }

  [[nodiscard]] Stage stage() const noexcept { return m_stage; }
  [[nodiscard]] const std::string& path() const noexcept { return m_path; }
  // The digest of the file being downloaded, or the last one.
  [[nodiscard]] const std::string& sha256() const noexcept { return m_sha256; }
  [[nodiscard]] std::uint64_t checked() const noexcept { return m_checked; }
  [[nodiscard]] std::uint64_t total_files() const noexcept { return m_total_files; }
  [[nodiscard]] std::uint64_t file_downloaded() const noexcept { return m_file_downloaded; }
  [[nodiscard]] std::uint64_t file_size() const noexcept { return m_file_size; }
  [[nodiscard]] std::uint64_t total_downloaded() const noexcept { return m_total_downloaded; }
  [[nodiscard]] std::uint64_t total_bytes() const noexcept { return m_total_bytes; }
  [[nodiscard]] std::uint64_t files_done() const noexcept { return m_files_done; }
  [[nodiscard]] std::uint64_t changed_files() const noexcept { return m_changed_files; }
  // Bytes that came over the network in this update, resumed ones not counted.
  [[nodiscard]] std::uint64_t fetched() const noexcept { return m_fetched + m_file_fetched; }
  // Bytes that an earlier update left on disk and this one went on from.
  [[nodiscard]] std::uint64_t resumed() const noexcept { return m_resumed + m_file_resumed; }
  // Bytes not fetched because they were on disk: resumed ones and those the
  // delta step took from the install.
  [[nodiscard]] std::uint64_t reused() const noexcept { return resumed() + m_delta_reused; }
  // Bytes of part files the delta step built whole before the patcher ran,
  // which the patcher counts among what it will download but takes from
  // disk (their chunk indexes included, a sliver above the files' sizes).
  [[nodiscard]] std::uint64_t delta_built() const noexcept { return m_delta_built_bytes; }
  // Whether the download under way left bytes on disk that a next run
  // continues from.
  [[nodiscard]] bool left_part_file() const noexcept;
  [[nodiscard]] events::Fetched totals() const noexcept;
  [[nodiscard]] const std::optional<events::Complete>& complete() const noexcept {
    return m_complete;
  }
  [[nodiscard]] const SpeedMeter& speed() const noexcept { return m_speed; }

private:
  void on_message(const events::Message& message);
  std::optional<events::Resume> on_progress(const events::Progress& progress,
                                            Clock::time_point now);
  void count_files(std::uint64_t done_this_attempt, std::uint64_t changed_this_attempt);
  void count_bytes(std::uint64_t downloaded_this_attempt, std::uint64_t total_this_attempt);

  Stage m_stage = Stage::fetching_manifest;
  Clock::time_point m_waiting_since;
  Clock::time_point m_last_sign;
  bool m_receipts_seen = false;
  std::string m_path;
  std::string m_sha256;
  std::uint64_t m_checked = 0;
  std::uint64_t m_total_files = 0;
  std::uint64_t m_file_downloaded = 0;
  std::uint64_t m_file_size = 0;
  // Whether the current file has had a progress event: its first may carry
  // bytes an earlier run left behind, which must not count toward the speed.
  bool m_file_seen = false;
  // The part file was whole already: its one progress event is no read.
  bool m_part_whole = false;
  // Bytes and files of the attempts before this one, whose files the
  // patcher no longer counts.
  std::uint64_t m_base_bytes = 0;
  std::uint64_t m_base_files = 0;
  // This attempt's files done and their bytes.
  std::uint64_t m_attempt_files = 0;
  std::uint64_t m_attempt_bytes = 0;
  // Where the download an earlier attempt broke off left its part file.
  std::optional<std::pair<std::string, std::uint64_t>> m_left_on_disk;
  std::uint64_t m_total_downloaded = 0;
  std::uint64_t m_total_bytes = 0;
  std::uint64_t m_files_done = 0;
  std::uint64_t m_changed_files = 0;
  std::uint64_t m_fetched = 0;
  std::uint64_t m_resumed = 0;
  // The current file's bytes until its transfer ends, when the patcher's
  // own count of them replaces these.
  std::uint64_t m_file_fetched = 0;
  std::uint64_t m_file_resumed = 0;
  // Bytes of the current file that an earlier attempt of this update
  // fetched: resumed by the patcher, yet fetched by this update.
  std::uint64_t m_file_carried = 0;
  // Paths whose part file the delta step built, until the patcher takes it.
  std::set<std::string> m_delta_built;
  std::uint64_t m_delta_reused = 0;
  std::uint64_t m_delta_built_bytes = 0;
  std::optional<events::Complete> m_complete;
  SpeedMeter m_speed;
};

} // namespace ombrel::update
