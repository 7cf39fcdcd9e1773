/*
 * Builds the JSON objects for the manifest, file_start, file_done and complete events; each names
 * its kind under "type" beside fields read from the manifest, the job and the progress totals.
 */
#include <ombrel/patcher/run_events.hpp>

namespace ombrel {

// total_files counts every manifest entry, while changed_files counts only those being patched.
json::Value manifest_event(const Manifest& manifest, std::uint64_t changed_files,
                           const Progress& progress) {
  return json::Object{
      {"type", "manifest"},
      {"app_id", manifest.app_id},
      {"channel", manifest.channel},
      {"version", manifest.version},
      {"total_files", std::uint64_t{manifest.files.size()}},
      {"changed_files", changed_files},
      {"total_bytes", progress.total_bytes},
  };
}

json::Value file_start_event(const PatchJob& job) {
  return json::Object{
      {"type", "file_start"},
      {"path", job.path},
      {"size", job.size},
      {"sha256", job.sha256},
  };
}

json::Value file_done_event(const PatchJob& job, const Progress& progress) {
  return json::Object{
      {"type", "file_done"},
      {"path", job.path},
      {"size", job.size},
      {"total_downloaded", progress.total_downloaded},
      {"total_bytes", progress.total_bytes},
  };
}

// Unlike file_done, the complete event carries no downloaded total.
json::Value complete_event(const Manifest& manifest, std::uint64_t changed_files,
                           const Progress& progress) {
  return json::Object{
      {"type", "complete"},
      {"channel", manifest.channel},
      {"version", manifest.version},
      {"changed_files", changed_files},
      {"total_bytes", progress.total_bytes},
  };
}

} // namespace ombrel
