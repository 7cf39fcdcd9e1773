#pragma once

#include <ombrel/core/error.hpp>

#include <filesystem>
#include <string>
#include <unordered_set>

namespace ombrel {

// The directories one run has made or found, so that a release of many files
// in few directories asks for each directory once rather than once per file.
// Nothing removes a directory while files are being installed (pruning comes
// after the last one), so a directory known once stays there.
class KnownDirectories {
public:
  // ensure_parent(path), unless this run has made or found that parent
  // already; its errors are returned unchanged.
  [[nodiscard]] Status ensure_parent(const std::filesystem::path& path);

private:
  std::unordered_set<std::string> m_known;
};

} // namespace ombrel
