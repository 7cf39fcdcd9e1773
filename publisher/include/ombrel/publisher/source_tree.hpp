#pragma once

#include <ombrel/core/error.hpp>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace ombrel::publish {

struct SourceFile {
  // The manifest key: the path below the source root, "/"-separated, valid UTF-8.
  std::string key;
  std::filesystem::path path;
  std::uint64_t size = 0;
  // The owner-execute bit.
  bool executable = false;
};

// A path below the source root that the release leaves out, and why.
struct SkippedPath {
  // "/"-separated; a directory's ends in "/" and stands for all it holds.
  std::string key;
  std::string reason;
};

struct SourceTree {
  std::vector<SourceFile> files;
  std::vector<SkippedPath> skipped;
};

// Every regular file below `root` that a release carries, in a fixed order
// (each directory's names sorted by their bytes). Paths that the patcher never
// prunes (tooling, bootstrap, player-owned and part files) are left out,
// directories among them unvisited, and listed as skipped. A symbolic link,
// any other kind of special file and a name that is not valid UTF-8 are
// refused by their path.
[[nodiscard]] Result<SourceTree> collect_source_files(const std::filesystem::path& root);

} // namespace ombrel::publish
