#pragma once

#include <ombrel/core/directory_handle.hpp>
#include <ombrel/core/error.hpp>
#include <ombrel/core/unique_fd.hpp>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace ombrel {

// A job's part file open for one transfer: its handle, and the bytes it holds
// and has received in this run, so the download loop carries no counters of
// its own.
class PartFile {
public:
  // append: every write goes to the end of what earlier runs left.
  // restart: emptied first.
  // create: there was no part file, so whatever stands at the path now was
  // put there by someone else while the server answered, and is refused.
  enum class Mode { append, restart, create };

  // Opens (creating if missing) the part file `name` of `dir`, whose path
  // `path` names it in messages; errors carry "open {path}".
  [[nodiscard]] static Result<PartFile> open(const DirectoryHandle& dir, const std::string& name,
                                             std::filesystem::path path, Mode mode,
                                             std::uint64_t on_disk);

  // Writes every byte; errors carry "write {path}".
  [[nodiscard]] Status append(std::span<const std::byte> bytes);
  // Data to stable storage; errors carry "sync {path}".
  [[nodiscard]] Status sync();
  // The length of the file held open, read from the file system; errors
  // carry "stat {path}".
  [[nodiscard]] Result<std::uint64_t> length() const;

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
