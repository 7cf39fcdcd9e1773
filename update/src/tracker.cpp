/*
 * Turns the patcher's events and the delta step's reports into the counts and stage that views and
 * the supervisor read. Counts are kept per file, per attempt, and as a base from earlier attempts.
 * begin_attempt folds a finished attempt into that base, and count_bytes and count_files add the
 * attempt's own counts without ever letting a total fall. on_progress decides whether a file's
 * first progress is a resume, carried from an earlier attempt, or built by the delta step, so that
 * only newly read bytes feed the speed meter and the fetched count. The time of the last received
 * byte drives waiting_for, which views use to point out stalls.
 */
#include <ombrel/update/tracker.hpp>

#include <algorithm>

namespace ombrel::update {
namespace {

// Merges the lambdas into one visitor for std::visit.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

} // namespace

RunTracker::RunTracker(Clock::time_point started)
    : m_waiting_since(started), m_last_sign(started), m_speed(started) {}

bool RunTracker::waits_on_network() const noexcept {
  return m_stage == Stage::fetching_manifest || m_stage == Stage::downloading;
}

std::optional<Clock::duration> RunTracker::waiting_for(Clock::time_point now) const {
  // No wait is reported outside network stages, nor while the manifest is fetched before any
  // receipt was seen.
  if (!waits_on_network() || (m_stage == Stage::fetching_manifest && !m_receipts_seen)) {
    return std::nullopt;
  }
  return now - m_waiting_since;
}

void RunTracker::on_receipt(Receipt receipt, Clock::time_point now) {
  // Any receipt other than unseen marks receipts as seen; only arrived restarts the wait clock.
  m_receipts_seen = receipt != Receipt::unseen;
  if (receipt == Receipt::arrived) {
    m_waiting_since = now;
    m_last_sign = now;
  }
}

void RunTracker::on_delta_file(const std::string& path, std::uint64_t reused,
                               std::uint64_t fetched) {
  // Delta-built bytes count as fetched or reused at once. The path is remembered so that the
  // patcher's later progress on that file is not counted again.
  m_fetched += fetched;
  m_delta_reused += reused;
  m_delta_built_bytes += reused + fetched;
  m_delta_built.insert(path);
}

void RunTracker::begin_attempt(Clock::time_point now) {
  // The finished attempt's counts become the base that the next attempt's counts are added to.
  m_base_bytes += m_attempt_bytes;
  m_base_files += m_attempt_files;
  m_attempt_bytes = 0;
  m_attempt_files = 0;
  // An attempt that never reached a download leaves the part file where
  // the one before it left it.
  if (left_part_file()) {
    // Records the part file's path and size, so that a later progress at exactly that point is
    // taken as carried over.
    m_left_on_disk.emplace(m_path, m_file_downloaded);
  } else if (m_stage == Stage::downloading || m_stage == Stage::verifying) {
    // A download stage that wrote nothing drops the record, and other stages leave it as it was.
    m_left_on_disk.reset();
  }
  // The per-file counts of an unfinished file fold into the run totals before they are reset.
  m_fetched += m_file_fetched;
  m_resumed += m_file_resumed;
  m_file_fetched = 0;
  m_file_resumed = 0;
  m_file_carried = 0;
  m_file_downloaded = 0;
  m_file_seen = false;
  // Each attempt starts at fetching the manifest, with a fresh wait clock and no receipts seen.
  m_stage = Stage::fetching_manifest;
  m_waiting_since = now;
  m_last_sign = now;
  m_receipts_seen = false;
}

bool RunTracker::left_part_file() const noexcept {
  return (m_stage == Stage::downloading || m_stage == Stage::verifying) && m_file_downloaded > 0;
}

events::Fetched RunTracker::totals() const noexcept {
  return events::Fetched{.done_bytes = m_total_downloaded,
                         .fetched_bytes = fetched(),
                         .resumed_bytes = resumed(),
                         .total_bytes = m_total_bytes};
}

// An attempt's counts start where the earlier attempts left off; a count
// that would fall back (before a resumed file's first event) stays put.
void RunTracker::count_bytes(std::uint64_t downloaded_this_attempt,
                             std::uint64_t total_this_attempt) {
  // Both totals only grow. With a base of 1000, a report of 200 gives 1200, and a later report of
  // 150 keeps 1200. The total bytes never fall below what has been downloaded.
  m_total_downloaded = std::max(m_total_downloaded, m_base_bytes + downloaded_this_attempt);
  m_total_bytes = std::max({m_total_bytes, m_base_bytes + total_this_attempt, m_total_downloaded});
}

void RunTracker::count_files(std::uint64_t done_this_attempt, std::uint64_t changed_this_attempt) {
  // The same rule holds for files: the base plus this attempt's count, never lower than before.
  m_files_done = std::max(m_files_done, m_base_files + done_this_attempt);
  m_changed_files = std::max(m_changed_files, m_base_files + changed_this_attempt);
}

std::optional<events::Resume> RunTracker::on_event(const events::Event& event,
                                                   Clock::time_point now) {
  // Every event, whatever its kind, counts as a sign of life.
  m_last_sign = now;
  std::optional<events::Resume> resume;
  std::visit(Overloaded{
                 [&](const events::Message& message) { on_message(message); },
                 [&](const events::Verify& verify) {
                   m_stage = Stage::checking;
                   m_checked = verify.checked;
                   m_total_files = verify.total;
                   m_path = verify.path;
                 },
                 [&](const events::Manifest& manifest) {
                   m_total_files = manifest.total_files;
                   // The manifest's changed files and bytes are this attempt's, and are added to
                   // the base.
                   count_files(0, manifest.changed_files);
                   count_bytes(0, manifest.total_bytes);
                   // Planning time says nothing about the network.
                   m_speed = SpeedMeter(now);
                 },
                 [&](const events::FileStart& start) {
                   m_stage = Stage::downloading;
                   m_waiting_since = now;
                   m_path = start.path;
                   m_sha256 = start.sha256;
                   m_file_size = start.size;
                   m_file_downloaded = 0;
                   m_file_seen = false;
                   m_part_whole = false;
                   m_file_carried = 0;
                 },
                 [&](const events::Progress& progress) { resume = on_progress(progress, now); },
                 [&](const events::FileDone& done) {
                   m_stage = Stage::verifying;
                   ++m_attempt_files;
                   // Kept so that begin_attempt can fold this attempt's running byte count into
                   // the base.
                   m_attempt_bytes = done.total_downloaded;
                   count_bytes(done.total_downloaded, done.total_bytes);
                   count_files(m_attempt_files, 0);
                 },
                 [&](const events::Complete& complete) {
                   m_stage = Stage::complete;
                   m_complete = complete;
                 },
                 // ombrel-update's own events and any a newer patcher adds.
                 [](const auto&) {},
             },
             event);
  return resume;
}

void RunTracker::on_message(const events::Message& message) {
  if (const auto* done = message.fact_if<events::TransferDone>()) {
    // The patcher's own count, exact where a resume of one read looked
    // like a read.
    m_fetched += done->received_this_run;
    // Bytes of the file that were neither received this run nor carried from an earlier attempt
    // count as resumed. Length 1000, 600 received and 300 carried give 100; the min keeps the
    // subtraction from going below zero.
    m_resumed += done->length - std::min(done->length, done->received_this_run + m_file_carried);
    m_file_fetched = 0;
    m_file_resumed = 0;
    m_file_carried = 0;
    m_stage = Stage::verifying;
  } else if (message.fact_if<events::PartComplete>() != nullptr) {
    m_part_whole = true;
    m_stage = Stage::verifying;
  } else if (message.fact_if<events::RangeIgnored>() != nullptr) {
    // The part file starts again from nothing.
    m_file_downloaded = 0;
    m_file_resumed = 0;
    m_file_seen = true;
  } else if (const auto* pruning = message.fact_if<events::Pruning>()) {
    m_stage = Stage::pruning;
    m_path = pruning->path;
  } else if (m_stage == Stage::fetching_manifest) {
    // The first line comes once the manifest is in: the signature verdict.
    m_stage = Stage::checking;
  }
}

std::optional<events::Resume> RunTracker::on_progress(const events::Progress& progress,
                                                      Clock::time_point now) {
  // True when the progress is exactly where the previous attempt left the part file.
  const bool where_left = m_left_on_disk && m_left_on_disk->first == progress.path &&
                          m_left_on_disk->second == progress.file_downloaded;
  // Only a file's first progress can be a resume: a part file already whole, the point an earlier
  // attempt left, or progress that the event itself marks as from an earlier run.
  const bool resumed =
      !m_file_seen && (m_part_whole || where_left || events::reports_earlier_run(progress));
  std::optional<events::Resume> resume;
  // The first progress of a delta-built file is skipped and its path forgotten, because
  // on_delta_file already counted its bytes.
  if (!m_file_seen && m_delta_built.erase(progress.path) > 0) {
    // Counted when the delta step built it.
  } else if (resumed && where_left) {
    // Carried bytes came from an earlier attempt of this run; on_message subtracts them rather
    // than counting them as resumed.
    m_file_carried = progress.file_downloaded;
    resume = events::Resume{progress.file_downloaded, progress.path, progress.file_size};
  } else if (resumed) {
    m_file_resumed = progress.file_downloaded;
    resume = events::Resume{progress.file_downloaded, progress.path, progress.file_size};
  } else if (progress.file_downloaded > m_file_downloaded) {
    m_speed.add(now, progress.file_downloaded - m_file_downloaded);
    m_file_fetched += progress.file_downloaded - m_file_downloaded;
  }
  m_file_seen = true;
  m_waiting_since = now;
  m_path = progress.path;
  m_file_downloaded = progress.file_downloaded;
  m_file_size = progress.file_size;
  count_bytes(progress.total_downloaded, progress.total_bytes);
  return resume;
}

} // namespace ombrel::update
