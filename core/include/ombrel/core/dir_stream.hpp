#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/core/posix_path.hpp>
#include <ombrel/core/unique_fd.hpp>

#include <dirent.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace ombrel {

struct DirEntry {
  std::string name;
  // The entry's own type as the directory records it, or nothing where the
  // file system does not record types (ask link_metadata then).
  std::optional<FileType> type;
};

// One open directory listing, read in the order the operating system keeps.
class DirStream {
public:
  [[nodiscard]] static Result<DirStream> open(const std::filesystem::path& dir);
  // Reads the directory open at `dir`, which the stream then owns.
  [[nodiscard]] static Result<DirStream> adopt(UniqueFd dir);

  // The next entry other than "." and "..", or nothing at the end.
  [[nodiscard]] Result<std::optional<DirEntry>> next();

private:
  struct Closer {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
  };
  explicit DirStream(DIR* dir) : m_dir(dir) {}

  std::unique_ptr<DIR, Closer> m_dir;
};

} // namespace ombrel
