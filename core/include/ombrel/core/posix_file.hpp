#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/core/posix_path.hpp>
#include <ombrel/core/unique_fd.hpp>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

namespace ombrel {

// Descriptor I/O. Every error is the bare operating-system error; the caller
// adds the context that names the file.

// open(2) with `flags` | O_CLOEXEC; `mode` applies only when O_CREAT creates
// the file, reduced by the file-creation mask.
[[nodiscard]] Result<UniqueFd> open_fd(const std::filesystem::path& path, int flags,
                                       mode_t mode = 0666);

// fstat(2): the file the descriptor holds open, whatever its path names now.
[[nodiscard]] Result<FileMetadata> fd_metadata(const UniqueFd& fd);

// One read of up to buffer.size() bytes; 0 means end of file. An interrupted
// read is repeated.
[[nodiscard]] Result<std::size_t> read_some(const UniqueFd& fd, std::span<std::byte> buffer);

// Writes every byte, continuing after short and interrupted writes.
[[nodiscard]] Status write_all(const UniqueFd& fd, std::span<const std::byte> bytes);

// ftruncate(2) to zero length: empties the file the descriptor holds open.
[[nodiscard]] Status truncate_fd(const UniqueFd& fd);

// Clears O_NONBLOCK, so reads and writes wait as usual (for a lease, say).
[[nodiscard]] Status set_blocking(const UniqueFd& fd);

// fchmod(2): the permission bits of the file the descriptor holds open.
[[nodiscard]] Status set_fd_permissions(const UniqueFd& fd, mode_t permissions);

// Flushes data and metadata to stable storage, with the file system's
// full-flush request where a plain fsync stops at the drive's cache (macOS).
[[nodiscard]] Status full_sync(const UniqueFd& fd);

// Flushes the data (and only the metadata needed to read it back) to stable
// storage; on macOS the same full flush as full_sync.
[[nodiscard]] Status data_sync(const UniqueFd& fd);

// Flushes everything written to the file system that holds `fd` to stable
// storage: one call instead of a sync per file for a batch of many files.
[[nodiscard]] Status sync_file_system(const UniqueFd& fd);

// Tells the kernel the file will be read once from start to end, so it reads
// ahead further. Only a hint: failures are ignored.
void advise_sequential(const UniqueFd& fd) noexcept;

// How many descriptors the process may hold open (its soft limit); the
// largest count when it has no limit or the limit cannot be read.
[[nodiscard]] std::uint64_t open_file_limit() noexcept;

// Hands the whole memory pages inside `bytes` back to the system, which
// reads them as zeros from then on. Only a hint: failures are ignored.
void release_pages(std::span<std::byte> bytes) noexcept;

} // namespace ombrel
