#include <ombrel/update/tracker.hpp>

namespace ombrel::update {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

} // namespace

RunTracker::RunTracker(Clock::time_point started) : m_waiting_since(started), m_speed(started) {}

bool RunTracker::waits_on_network() const noexcept {
  return m_stage == Stage::fetching_manifest || m_stage == Stage::downloading;
}

std::optional<Clock::duration> RunTracker::waiting_for(Clock::time_point now) const {
  if (!waits_on_network() || (m_stage == Stage::fetching_manifest && !m_receipts_seen)) {
    return std::nullopt;
  }
  return now - m_waiting_since;
}

void RunTracker::on_receipt(Receipt receipt, Clock::time_point now) {
  m_receipts_seen = receipt != Receipt::unseen;
  if (receipt == Receipt::arrived) {
    m_waiting_since = now;
  }
}

void RunTracker::on_event(const events::Event& event, Clock::time_point now) {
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
                   m_changed_files = manifest.changed_files;
                   m_total_bytes = manifest.total_bytes;
                   // Planning time says nothing about the network.
                   m_speed = SpeedMeter(now);
                 },
                 [&](const events::FileStart& start) {
                   m_stage = Stage::downloading;
                   m_waiting_since = now;
                   m_path = start.path;
                   m_file_size = start.size;
                   m_file_downloaded = 0;
                   m_file_seen = false;
                 },
                 [&](const events::Progress& progress) { on_progress(progress, now); },
                 [&](const events::FileDone& done) {
                   m_stage = Stage::verifying;
                   m_total_downloaded = done.total_downloaded;
                   m_total_bytes = done.total_bytes;
                   ++m_files_done;
                 },
                 [&](const events::Complete& complete) {
                   m_stage = Stage::complete;
                   m_complete = complete;
                 },
                 [](const events::DeltaFile&) {},
                 [](const events::Unknown&) {},
             },
             event);
}

void RunTracker::on_message(const events::Message& message) {
  if (const auto* done = message.fact_if<events::TransferDone>()) {
    m_fetched += done->received_this_run;
    m_stage = Stage::verifying;
  } else if (message.fact_if<events::PartComplete>() != nullptr) {
    m_stage = Stage::verifying;
  } else if (const auto* pruning = message.fact_if<events::Pruning>()) {
    m_stage = Stage::pruning;
    m_path = pruning->path;
  } else if (m_stage == Stage::fetching_manifest) {
    // The first line comes once the manifest is in: the signature verdict.
    m_stage = Stage::checking;
  }
}

void RunTracker::on_progress(const events::Progress& progress, Clock::time_point now) {
  const bool resumed = !m_file_seen && events::reports_earlier_run(progress);
  if (!resumed && progress.file_downloaded > m_file_downloaded) {
    m_speed.add(now, progress.file_downloaded - m_file_downloaded);
  }
  m_file_seen = true;
  m_waiting_since = now;
  m_path = progress.path;
  m_file_downloaded = progress.file_downloaded;
  m_file_size = progress.file_size;
  m_total_downloaded = progress.total_downloaded;
  m_total_bytes = progress.total_bytes;
}

} // namespace ombrel::update
