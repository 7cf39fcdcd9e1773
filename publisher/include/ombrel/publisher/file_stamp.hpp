#pragma once

#include <ombrel/core/posix_path.hpp>

#include <cstdint>

namespace ombrel::publish {

// What the file system says of a file that changes whenever its contents may
// have: a file whose stamp is the same as when it was hashed still holds what
// was hashed, unless it changed within the timestamp granularity of that
// moment (see StatCache).
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

[[nodiscard]] FileStamp stamp_of(const FileMetadata& status);

} // namespace ombrel::publish
