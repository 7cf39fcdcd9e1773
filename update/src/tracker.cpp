#include <ombrel/update/tracker.hpp>

#include <charconv>

namespace ombrel::update {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

constexpr std::string_view k_downloaded = "downloaded ";
constexpr std::string_view k_this_run = " this run)";
constexpr std::string_view k_already_have = "resume   already have ";
constexpr std::string_view k_prune = "prune    ";

} // namespace

std::optional<std::uint64_t> bytes_this_run(std::string_view line) {
  if (!line.starts_with(k_downloaded) || !line.ends_with(k_this_run)) {
    return std::nullopt;
  }
  line.remove_suffix(k_this_run.size());
  const std::size_t open = line.rfind('(');
  if (open == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view digits = line.substr(open + 1);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return value;
}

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
                 [&](const events::Message& message) { on_message(message.line); },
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
                 [](const events::Unknown&) {},
             },
             event);
}

void RunTracker::on_message(const std::string& line) {
  if (const auto fetched = bytes_this_run(line)) {
    m_fetched += *fetched;
    m_stage = Stage::verifying;
  } else if (line.starts_with(k_already_have)) {
    m_stage = Stage::verifying;
  } else if (line.starts_with(k_prune)) {
    m_stage = Stage::pruning;
    m_path = line.substr(k_prune.size());
  } else if (m_stage == Stage::fetching_manifest) {
    // The first line comes once the manifest is in: the signature verdict.
    m_stage = Stage::checking;
  }
}

void RunTracker::on_progress(const events::Progress& progress, Clock::time_point now) {
  // The patcher reads at most this much at a time, so a first event above it
  // reports what an earlier run left in the part file, not a read.
  constexpr std::uint64_t k_largest_read = 131072;
  const bool resumed = !m_file_seen && progress.file_downloaded > k_largest_read;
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
