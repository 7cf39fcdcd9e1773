#include <ombrel/core/fsutil.hpp>
#include <ombrel/core/json.hpp>
#include <ombrel/core/state.hpp>

#include <chrono>
#include <cstddef>
#include <span>
#include <string>

namespace ombrel {

Result<InstallState> InstallState::from_manifest(const Manifest& manifest) {
  return from_manifest(manifest, std::chrono::system_clock::now());
}

Result<InstallState> InstallState::from_manifest(const Manifest& manifest,
                                                 std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch.count() < 0) {
    const auto behind = std::chrono::duration_cast<std::chrono::nanoseconds>(-since_epoch);
    return fail(Error("system clock is before unix epoch",
                      Error("the clock reads " + std::to_string(behind.count()) +
                            " nanoseconds before 1970-01-01T00:00:00Z")));
  }
  return InstallState{
      .schema = 1,
      .app_id = manifest.app_id,
      .channel = manifest.channel,
      .version = manifest.version,
      .updated_unix = static_cast<std::uint64_t>(
          std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count()),
      .files = manifest.files,
  };
}

std::string install_state_json(const InstallState& state) {
  std::string out;
  json::Writer writer(out, json::Style::pretty);
  writer.begin_object();
  writer.member("schema", state.schema);
  writer.member("app_id", state.app_id);
  writer.member("channel", state.channel);
  writer.member("version", state.version);
  writer.member("updated_unix", state.updated_unix);
  writer.key("files");
  write_json(writer, state.files);
  writer.end_object();
  return out;
}

std::filesystem::path state_path(const std::filesystem::path& install_dir) {
  return state_path_in(install_dir / ".ombrel-patch");
}

std::filesystem::path state_path_in(const std::filesystem::path& state_dir) {
  return state_dir / "state.json";
}

Status write_install_state_to(const std::filesystem::path& path, const Manifest& manifest) {
  const InstallState state = OMBREL_TRY(InstallState::from_manifest(manifest));
  const std::string document = install_state_json(state);
  return write_atomic(path, std::as_bytes(std::span(document)));
}

} // namespace ombrel
