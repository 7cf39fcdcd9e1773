#include <ombrel/patcher/progress.hpp>

#include <string>
#include <utility>

namespace ombrel {
namespace {

constexpr std::size_t k_label_width = 9;

} // namespace

std::string labelled(std::string_view label, std::string_view text) {
  std::string line(label);
  line.append(label.size() < k_label_width ? k_label_width - label.size() : 1, ' ');
  line += text;
  return line;
}

Progress::Progress(bool json, LineWriter write_line)
    : m_json(json), m_write_line(std::move(write_line)) {}

void Progress::message(std::string_view text) {
  if (m_json) {
    event(json::Object{{"line", text}, {"type", "message"}});
    return;
  }
  std::string line(text);
  line += '\n';
  m_write_line(line);
}

// Only called in JSON mode: text mode shows no events, and one follows every
// read of a download, so none is built for it.
void Progress::event(json::Object object) {
  std::string line = json::to_compact(json::Value(std::move(object)));
  line += '\n';
  m_write_line(line);
}

void Progress::download_progress(std::string_view path, std::uint64_t file_downloaded,
                                 std::uint64_t file_size) {
  if (!m_json) {
    return;
  }
  event(json::Object{
      {"type", "progress"},
      {"path", path},
      {"file_downloaded", file_downloaded},
      {"file_size", file_size},
      {"total_downloaded", m_total_downloaded},
      {"total_bytes", m_total_bytes},
  });
}

void Progress::manifest_unsigned() { message("warning: manifest is unsigned"); }

void Progress::manifest_signature_unchecked() {
  message("warning: manifest is signed but no trusted public key was provided");
}

void Progress::manifest_verified(std::string_view channel) {
  message("verified signed manifest for channel '" + std::string(channel) + "'");
}

void Progress::verifying(std::string_view path, std::uint64_t checked, std::uint64_t total) {
  if (!m_json) {
    return;
  }
  event(json::Object{
      {"type", "verify"},
      {"path", path},
      {"checked", checked},
      {"total", total},
  });
}

void Progress::file_matches(std::string_view path) { message(labelled("ok", path)); }

void Progress::job_planned(std::uint64_t size) { m_total_bytes += size; }

void Progress::planned(const Manifest& manifest, std::uint64_t changed_files) {
  if (!m_json) {
    return;
  }
  event(json::Object{
      {"type", "manifest"},
      {"app_id", manifest.app_id},
      {"channel", manifest.channel},
      {"version", manifest.version},
      {"total_files", std::uint64_t{manifest.files.size()}},
      {"changed_files", changed_files},
      {"total_bytes", m_total_bytes},
  });
}

void Progress::download_started(std::string_view path, std::uint64_t size,
                                std::string_view sha256) {
  message(labelled("download", path));
  if (!m_json) {
    return;
  }
  event(json::Object{
      {"type", "file_start"},
      {"path", path},
      {"size", size},
      {"sha256", sha256},
  });
}

void Progress::part_complete(std::string_view path, std::uint64_t size) {
  m_total_downloaded += size;
  message(labelled("resume", "already have " + std::to_string(size) + " bytes"));
  download_progress(path, size, size);
}

void Progress::range_ignored() {
  message(labelled("resume", "server ignored Range; restarting download"));
}

void Progress::resuming(std::string_view path, std::uint64_t offset, std::uint64_t size) {
  m_total_downloaded += offset;
  download_progress(path, offset, size);
}

void Progress::received(std::string_view path, std::uint64_t count, std::uint64_t on_disk,
                        std::uint64_t size) {
  m_total_downloaded += count;
  download_progress(path, on_disk, size);
}

void Progress::transfer_done(std::uint64_t length, std::uint64_t received_this_run) {
  message("downloaded " + std::to_string(length) + " bytes (" + std::to_string(received_this_run) +
          " this run)");
}

void Progress::download_done(std::string_view path, std::uint64_t size) {
  if (!m_json) {
    return;
  }
  event(json::Object{
      {"type", "file_done"},
      {"path", path},
      {"size", size},
      {"total_downloaded", m_total_downloaded},
      {"total_bytes", m_total_bytes},
  });
}

void Progress::pruning(std::string_view path) { message(labelled("prune", path)); }

void Progress::completed(const Manifest& manifest, std::uint64_t changed_files) {
  if (m_json) {
    event(json::Object{
        {"type", "complete"},
        {"channel", manifest.channel},
        {"version", manifest.version},
        {"changed_files", changed_files},
        {"total_bytes", m_total_bytes},
    });
  }
  message("patched '" + manifest.channel + "' to version '" + manifest.version + "' (" +
          std::to_string(changed_files) + " changed files)");
}

} // namespace ombrel
