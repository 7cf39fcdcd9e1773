/*
 * Turns the patcher's reports into lines for the LineWriter: in JSON mode each report becomes a
 * JSON event line, while in text mode only the messages are written and pure progress reports are
 * dropped. Two running totals are shared: planned bytes grow through job_planned, and downloaded
 * bytes grow through part_complete, resuming and received. Every job_planned call must come before
 * planned, whose event carries the planned total.
 */
#include <ombrel/patcher/progress.hpp>

#include <ombrel/events/write.hpp>

#include <string>
#include <utility>

namespace ombrel {

Progress::Progress(bool json, LineWriter write_line)
    : m_json(json), m_write_line(std::move(write_line)) {}

// In JSON mode the message goes out as an event line, not as text.
void Progress::message(const events::MessageFact& fact) {
  const events::Message message(fact);
  if (m_json) {
    event(message);
    return;
  }
  m_write_line(message.line() + "\n");
}

// Only called in JSON mode: text mode shows no events, and one follows every
// read of a download, so none is built for it.
void Progress::event(const events::Event& event) { m_write_line(events::json_line(event)); }

void Progress::download_progress(std::string_view path, std::uint64_t file_downloaded,
                                 std::uint64_t file_size) {
  if (!m_json) {
    return;
  }
  event(events::Progress{file_downloaded, file_size, std::string(path), m_total_bytes,
                         m_total_downloaded});
}

void Progress::manifest_unsigned() { message(events::ManifestUnsigned{}); }

void Progress::manifest_signature_unchecked() { message(events::SignatureUnchecked{}); }

void Progress::manifest_verified(std::string_view channel) {
  message(events::ManifestVerified{std::string(channel)});
}

void Progress::verifying(std::string_view path, std::uint64_t checked, std::uint64_t total) {
  if (!m_json) {
    return;
  }
  event(events::Verify{checked, std::string(path), total});
}

void Progress::file_matches(std::string_view path) {
  message(events::FileMatches{std::string(path)});
}

// Jobs of 100 and 250 bytes make a planned total of 350.
void Progress::job_planned(std::uint64_t size) { m_total_bytes += size; }

void Progress::planned(const Manifest& manifest, std::uint64_t changed_files) {
  if (!m_json) {
    return;
  }
  event(events::Manifest{manifest.app_id, changed_files, manifest.channel, m_total_bytes,
                         std::uint64_t{manifest.files.size()}, manifest.version});
}

void Progress::download_started(std::string_view path, std::uint64_t size,
                                std::string_view sha256) {
  message(events::DownloadStarted{std::string(path)});
  if (!m_json) {
    return;
  }
  event(events::FileStart{std::string(path), std::string(sha256), size});
}

// A part that is already whole counts its full size and reports the file as done.
void Progress::part_complete(std::string_view path, std::uint64_t size) {
  m_total_downloaded += size;
  message(events::PartComplete{size});
  download_progress(path, size, size);
}

void Progress::range_ignored() { message(events::RangeIgnored{}); }

// Bytes already on disk count as downloaded: resuming at 400 of 1000 adds 400 and reports
// 400/1000.
void Progress::resuming(std::string_view path, std::uint64_t offset, std::uint64_t size) {
  m_total_downloaded += offset;
  download_progress(path, offset, size);
}

// count is what this read added and on_disk is where the file now stands: 100 more after 400 adds
// 100 and reports 500/1000.
void Progress::received(std::string_view path, std::uint64_t count, std::uint64_t on_disk,
                        std::uint64_t size) {
  m_total_downloaded += count;
  download_progress(path, on_disk, size);
}

void Progress::transfer_done(std::uint64_t length, std::uint64_t received_this_run) {
  message(events::TransferDone{length, received_this_run});
}

void Progress::download_done(std::string_view path, std::uint64_t size) {
  if (!m_json) {
    return;
  }
  event(events::FileDone{std::string(path), size, m_total_bytes, m_total_downloaded});
}

void Progress::pruning(std::string_view path) { message(events::Pruning{std::string(path)}); }

// JSON mode writes the Complete event and then the Patched message as a second event; text mode
// writes only the Patched line.
void Progress::completed(const Manifest& manifest, std::uint64_t changed_files) {
  if (m_json) {
    event(events::Complete{changed_files, manifest.channel, m_total_bytes, manifest.version});
  }
  message(events::Patched{manifest.channel, manifest.version, changed_files});
}

} // namespace ombrel
