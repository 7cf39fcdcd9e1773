/*
 * Reads a small bookkeeping file whole and returns its text together with its modification time.
 * Anything that is not a regular file, or is larger than most_bytes, is refused before any of it
 * is read.
 */
#include <ombrel/publisher/bookkeeping_file.hpp>

#include <ombrel/core/posix_file.hpp>

#include <fcntl.h>

#include <span>

namespace ombrel::publish {

Result<BookkeepingFile> read_bookkeeping_file(const std::filesystem::path& path,
                                              std::uint64_t most_bytes, std::string_view what) {
  // O_NOFOLLOW fails on a symbolic link, and O_NONBLOCK keeps the open from waiting on a FIFO; the
  // type check below then refuses either.
  const UniqueFd fd = OMBREL_TRY(open_fd(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
  const FileMetadata status = OMBREL_TRY(fd_metadata(fd));
  if (status.type != FileType::regular) {
    return fail("it is not a regular file");
  }
  if (status.size > most_bytes) {
    return fail("it holds " + std::to_string(status.size) + " bytes, more than " +
                std::string(what) + " can need");
  }
  std::string text(status.size, '\0');
  std::size_t filled = 0;
  // Reads at most the size the stat reported. A file that shrank meanwhile ends early and is cut
  // to what was read, and bytes added later are not read.
  while (filled < text.size()) {
    const std::size_t count = OMBREL_TRY(read_some(
        fd, std::as_writable_bytes(std::span(text.data() + filled, text.size() - filled))));
    if (count == 0) {
      break;
    }
    filled += count;
  }
  text.resize(filled);
  return BookkeepingFile{.text = std::move(text), .modified_ns = status.modified_ns};
}

} // namespace ombrel::publish
