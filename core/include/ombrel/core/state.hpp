#pragma once

#include <ombrel/core/directory_handle.hpp>
#include <ombrel/core/error.hpp>
#include <ombrel/core/manifest.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace ombrel {

// What a successful run installed, written as "state.json".
struct InstallState {
  std::uint32_t schema = 1;
  std::string app_id;
  std::string channel;
  std::string version;
  std::uint64_t updated_unix = 0;
  std::map<std::string, ManifestFile> files;

  // Stamped with the system clock's current time.
  [[nodiscard]] static Result<InstallState> from_manifest(const Manifest& manifest);
  // Stamped with `now`, which must not lie before the Unix epoch.
  [[nodiscard]] static Result<InstallState>
  from_manifest(const Manifest& manifest, std::chrono::system_clock::time_point now);
};

// The document byte for byte: pretty JSON, field order, no final line feed.
[[nodiscard]] std::string install_state_json(const InstallState& state);

// install_dir/".ombrel-patch"/"state.json"
[[nodiscard]] std::filesystem::path state_path(const std::filesystem::path& install_dir);
// state_dir/"state.json"
[[nodiscard]] std::filesystem::path state_path_in(const std::filesystem::path& state_dir);

[[nodiscard]] Status write_install_state_to(const std::filesystem::path& path,
                                            const Manifest& manifest);
// The same in `state_dir`, the directory that holds the state file `path`
// (which names the files in messages), whatever that path names by now.
[[nodiscard]] Status write_install_state_in(const DirectoryHandle& state_dir,
                                            const std::filesystem::path& path,
                                            const Manifest& manifest);

} // namespace ombrel
