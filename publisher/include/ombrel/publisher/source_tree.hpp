#pragma once

#include <ombrel/core/directory_handle.hpp>
#include <ombrel/core/error.hpp>
#include <ombrel/core/unique_fd.hpp>
#include <ombrel/publisher/file_stamp.hpp>
#include <ombrel/publisher/signing_key.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace ombrel::publish {

struct SourceFile {
  // The manifest key: the path below the source root, "/"-separated, valid UTF-8.
  std::string key;
  // Where it was listed, for messages: it is read through `directory`.
  std::filesystem::path path;
  // The directory it was listed in, held open, and its name there.
  std::shared_ptr<const DirectoryHandle> directory;
  std::string name;
  std::uint64_t size = 0;
  // The owner-execute bit.
  bool executable = false;
  // The file itself when it was listed; what is read must be the same file.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // Everything the listing saw of it, for the stat cache.
  FileStamp stamp;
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
// any other kind of special file, a name that is not valid UTF-8 and one no
// client could hold (unholdable_name_problem) are refused by their path, all
// of them in one error, a line each. The tree is walked through directory handles that
// never follow a link, so a directory swapped for a link meanwhile leads
// nowhere else. With `signing_key`, the file it was loaded from, a hard link to
// it and a copy of it are refused too: they would publish the private key.
[[nodiscard]] Result<SourceTree> collect_source_files(const std::filesystem::path& root,
                                                      const SigningKey* signing_key = nullptr);

// Opens a listed file for reading through the directory it was listed in:
// without following a link, without waiting on a FIFO, and only when it is
// still the regular file that was listed. Anything swapped in since then is
// refused, so nothing but what the tree held when listed is published.
[[nodiscard]] Result<UniqueFd> open_listed(const SourceFile& file);

} // namespace ombrel::publish
