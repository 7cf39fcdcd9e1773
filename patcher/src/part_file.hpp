#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/core/posix_path.hpp>
#include <ombrel/core/unique_fd.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>

namespace ombrel {

// A job's part file open for one transfer: its handle, and the bytes it holds
// and has received in this run, so the download loop carries no counters of
// its own.
class PartFile {
public:
  // append: every write goes to the end of what earlier runs left.
  // restart: emptied first.
  enum class Mode { append, restart };

  // Opens (creating if missing) the part file for writing and reading back;
  // errors carry "open {path}".
  [[nodiscard]] static Result<PartFile> open(std::filesystem::path path, Mode mode,
                                             std::uint64_t on_disk);

  // Writes every byte; errors carry "write {path}".
  [[nodiscard]] Status append(std::span<const std::byte> bytes);
  // Data to stable storage; errors carry "sync {path}".
  [[nodiscard]] Status sync();
  // The file held open as the file system describes it now; errors carry
  // "stat {path}".
  [[nodiscard]] Result<FileStatus> status() const;
  // The handle, for checking and installing the very file written.
  [[nodiscard]] UniqueFd release() && { return std::move(m_fd); }

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return m_path; }
  [[nodiscard]] std::uint64_t on_disk() const noexcept { return m_on_disk; }
  [[nodiscard]] std::uint64_t received() const noexcept { return m_received; }

private:
  PartFile(std::filesystem::path path, UniqueFd fd, std::uint64_t on_disk);

  std::filesystem::path m_path;
  UniqueFd m_fd;
  std::uint64_t m_on_disk = 0;
  std::uint64_t m_received = 0;
};

} // namespace ombrel
