#include <ombrel/publisher/blob_store.hpp>

#include <ombrel/core/fsutil.hpp>
#include <ombrel/core/posix_file.hpp>
#include <ombrel/core/posix_path.hpp>
#include <ombrel/core/utf8.hpp>

#include <fcntl.h>

#include <memory>
#include <string>

namespace ombrel::publish {
namespace {

constexpr std::size_t k_chunk_size = 128 * 1024;

// Copies the whole of `source` into `target` (created or truncated) and syncs
// it; returns the number of bytes copied.
Result<std::uint64_t> copy_synced(const std::filesystem::path& source,
                                  const std::filesystem::path& target) {
  const UniqueFd in = OMBREL_TRY_CONTEXT(open_fd(source, O_RDONLY), "open " + display_path(source));
  advise_sequential(in);
  const UniqueFd out = OMBREL_TRY_CONTEXT(open_fd(target, O_WRONLY | O_CREAT | O_TRUNC, 0666),
                                          "create " + display_path(target));
  const auto buffer = std::make_unique_for_overwrite<std::byte[]>(k_chunk_size);
  std::uint64_t copied = 0;
  for (;;) {
    const std::size_t count = OMBREL_TRY_CONTEXT(
        read_some(in, std::span(buffer.get(), k_chunk_size)), "read " + display_path(source));
    if (count == 0) {
      break;
    }
    OMBREL_TRY_CONTEXT(write_all(out, std::span(buffer.get(), count)),
                       "write " + display_path(target));
    copied += count;
  }
  OMBREL_TRY_CONTEXT(data_sync(out), "sync " + display_path(target));
  return copied;
}

} // namespace

Result<BlobOutcome> store_blob(const std::filesystem::path& blobs_dir,
                               const std::filesystem::path& source, std::string_view sha256,
                               std::uint64_t size) {
  const std::filesystem::path blob = blobs_dir / sha256;
  // Names are digests, so a blob of the right length is the right blob; one of
  // another length is a leftover of some failure and is replaced.
  if (const auto existing = link_status(blob);
      existing && existing->type == FileType::regular && existing->size == size) {
    return BlobOutcome::kept;
  }
  const std::filesystem::path temporary = blobs_dir / (std::string(sha256) + ".tmp");
  const std::uint64_t copied = OMBREL_TRY(copy_synced(source, temporary));
  if (copied != size || OMBREL_TRY(sha256_file(temporary)) != sha256) {
    // The one failure a publisher can cause (by editing the source meanwhile):
    // leave OUT as it was rather than with a useless copy.
    [[maybe_unused]] const Status removed = remove_file(temporary);
    return fail(display_path(source) + " changed while the release was being made");
  }
  OMBREL_TRY_CONTEXT(rename_path(temporary, blob), "replace " + display_path(blob));
  return BlobOutcome::written;
}

} // namespace ombrel::publish
