#include <ombrel/core/fsutil.hpp>
#include <ombrel/core/json.hpp>
#include <ombrel/core/state.hpp>

#include <chrono>
#include <cstddef>
#include <span>
#include <string>
#include <utility>

namespace ombrel {
namespace {

// The document goes to the file in pieces of about this size, so the text of
// a large install is never held whole.
constexpr std::size_t k_piece_size = 64 * 1024;

Result<std::uint64_t> unix_seconds(std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch.count() < 0) {
    const auto behind = std::chrono::duration_cast<std::chrono::nanoseconds>(-since_epoch);
    return fail(Error("system clock is before unix epoch",
                      Error("the clock reads " + std::to_string(behind.count()) +
                            " nanoseconds before 1970-01-01T00:00:00Z")));
  }
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
}

// The state's fields, wherever its files map lives: the run writes the
// manifest's own map rather than a copy of it.
struct StateFields {
  std::uint32_t schema;
  const std::string& app_id;
  const std::string& channel;
  const std::string& version;
  std::uint64_t updated_unix;
  const std::map<std::string, ManifestFile>& files;
};

// Writes the document, handing each piece of text to `drain` as it fills.
template <class Drain>
Status write_document(const StateFields& state, Drain&& drain) {
  std::string text;
  json::Writer writer(text, json::Style::pretty);
  writer.begin_object();
  writer.member("schema", state.schema);
  writer.member("app_id", state.app_id);
  writer.member("channel", state.channel);
  writer.member("version", state.version);
  writer.member("updated_unix", state.updated_unix);
  writer.key("files");
  writer.begin_object();
  for (const auto& [path, file] : state.files) {
    writer.key(path);
    write_json(writer, file);
    if (text.size() >= k_piece_size) {
      OMBREL_TRY(drain(std::as_const(text)));
      text.clear();
    }
  }
  writer.end_object();
  writer.end_object();
  return drain(std::as_const(text));
}

} // namespace

Result<InstallState> InstallState::from_manifest(const Manifest& manifest) {
  return from_manifest(manifest, std::chrono::system_clock::now());
}

Result<InstallState> InstallState::from_manifest(const Manifest& manifest,
                                                 std::chrono::system_clock::time_point now) {
  // Read before the record is built: an early return from inside its
  // initializer would leak the texts already copied into it.
  const std::uint64_t updated_unix = OMBREL_TRY(unix_seconds(now));
  return InstallState{
      .schema = 1,
      .app_id = manifest.app_id,
      .channel = manifest.channel,
      .version = manifest.version,
      .updated_unix = updated_unix,
      .files = manifest.files,
  };
}

std::string install_state_json(const InstallState& state) {
  std::string document;
  const auto append = [&](const std::string& piece) -> Status {
    document += piece;
    return {};
  };
  // Appending to a string cannot fail.
  static_cast<void>(write_document(
      {state.schema, state.app_id, state.channel, state.version, state.updated_unix, state.files},
      append));
  return document;
}

std::filesystem::path state_path(const std::filesystem::path& install_dir) {
  return state_path_in(install_dir / ".ombrel-patch");
}

std::filesystem::path state_path_in(const std::filesystem::path& state_dir) {
  return state_dir / "state.json";
}

namespace {

Status write_state_document(AtomicFile file, const Manifest& manifest, std::uint64_t updated_unix) {
  OMBREL_TRY(write_document(
      {1, manifest.app_id, manifest.channel, manifest.version, updated_unix, manifest.files},
      [&](const std::string& piece) { return file.write(std::as_bytes(std::span(piece))); }));
  return std::move(file).commit();
}

} // namespace

Status write_install_state_to(const std::filesystem::path& path, const Manifest& manifest) {
  const std::uint64_t updated_unix = OMBREL_TRY(unix_seconds(std::chrono::system_clock::now()));
  return write_state_document(OMBREL_TRY(AtomicFile::create(path)), manifest, updated_unix);
}

Status write_install_state_in(const DirectoryHandle& state_dir, const std::filesystem::path& path,
                              const Manifest& manifest) {
  const std::uint64_t updated_unix = OMBREL_TRY(unix_seconds(std::chrono::system_clock::now()));
  return write_state_document(OMBREL_TRY(AtomicFile::create_in(state_dir, path)), manifest,
                              updated_unix);
}

} // namespace ombrel
