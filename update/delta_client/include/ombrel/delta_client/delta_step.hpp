#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::delta_client {

// What the delta step tells as it goes. Every member may be left empty.
struct DeltaObserver {
  // A file's new contents are being built from its installed bytes.
  std::function<void(std::string_view path)> file_started;
  // A file's part file is ready: `reused` bytes came from the install,
  // `fetched` from the server (its index included).
  std::function<void(std::string_view path, std::uint64_t reused, std::uint64_t fetched)> file_done;
  // Something kept the delta step from a file or from the rest of its work;
  // the patcher downloads what it left.
  std::function<void(const std::string& text)> warning;
  // Asked between requests, as bytes arrive and about once a second while
  // a request waits: false stops the step at once, without a warning, its
  // temporary removed and the part files it finished kept.
  std::function<bool()> keep_going;
};

// A part file the step renamed into place.
struct BuiltPart {
  // The directories from the install down to the one that holds it.
  std::vector<std::string> directories;
  std::string name;
  // The file itself, whatever is put at its name later.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

struct DeltaSummary {
  std::filesystem::path install_dir;
  // The part files built, for removing those the patcher left: a release
  // published between the step and the patcher leaves them for a blob it
  // no longer asks for.
  std::vector<BuiltPart> parts;
  std::uint64_t files = 0;
  std::uint64_t reused = 0;
  std::uint64_t fetched = 0;
  // keep_going said no.
  bool stopped = false;
};

// Before the patcher runs with `patcher_arguments` (its command line without
// the program), builds the part files of changed files from the bytes the
// install holds already plus ranges of the blobs, for those blobs the server
// keeps a chunk index of. It reads the arguments as the patcher does
// (`environment_key` is OMBREL_MANIFEST_PUBLIC_KEY), trusts the manifest as
// the patcher would, and holds the install's lock while it works. It never
// fails: whatever goes wrong is a warning at most, and leaves the rest to the
// patcher's own download, as does a request on which fewer than 1 KiB a
// second arrive for `stall_timeout`.
DeltaSummary run_delta_step(std::span<const std::string> patcher_arguments,
                            const std::optional<std::string>& environment_key,
                            std::chrono::seconds stall_timeout, const DeltaObserver& observer);

} // namespace ombrel::delta_client
