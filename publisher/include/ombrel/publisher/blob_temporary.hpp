#pragma once

#include <ombrel/core/directory_handle.hpp>
#include <ombrel/core/error.hpp>
#include <ombrel/core/unique_fd.hpp>

#include <filesystem>
#include <string>
#include <string_view>

namespace ombrel::publish {

// A blob being written: a new file in OUT/blobs under a name nobody can plant
// ahead, "{sha256}.{16 random hex digits}.tmp", created there exclusively and
// never through a link, and checked on its handle to be a regular file with
// no other name. Removed again unless it becomes the blob. A blob's chunk
// index is written the same way, its name "{sha256}.chunks" in place of the
// digest.
class BlobTemporary {
public:
  // `blobs` is OUT/blobs held open; `blobs_dir` its path, for messages.
  [[nodiscard]] static Result<BlobTemporary> create(const DirectoryHandle& blobs,
                                                    const std::filesystem::path& blobs_dir,
                                                    std::string_view sha256);
  BlobTemporary(BlobTemporary&& other) noexcept;
  BlobTemporary& operator=(BlobTemporary&&) = delete;
  BlobTemporary(const BlobTemporary&) = delete;
  BlobTemporary& operator=(const BlobTemporary&) = delete;
  ~BlobTemporary();

  [[nodiscard]] const UniqueFd& fd() const { return m_fd; }
  [[nodiscard]] const std::filesystem::path& path() const { return m_path; }

  // Closes it and renames it onto blobs/{sha256}, replacing whatever is there.
  [[nodiscard]] Status commit() &&;

private:
  BlobTemporary(const DirectoryHandle& blobs, std::filesystem::path blobs_dir, std::string sha256,
                std::string name, UniqueFd fd);

  const DirectoryHandle* m_blobs;
  std::filesystem::path m_blobs_dir;
  std::string m_sha256;
  std::string m_name;
  std::filesystem::path m_path;
  UniqueFd m_fd;
  bool m_done = false;
};

} // namespace ombrel::publish
