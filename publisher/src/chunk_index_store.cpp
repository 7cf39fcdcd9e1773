/*
 * Reads, checks and writes the chunk index file that sits beside a blob in the blobs directory,
 * named by the blob's SHA-256 plus a fixed suffix. read_chunk_index_file opens it without
 * following links, turns away non-regular or oversized files, and parses it against the blob's
 * hash and size, keeping the raw bytes only when they parse. inspect_chunk_index can go further
 * and chunk the blob again with the index's own parameters, comparing the two chunk lists.
 * ChunkIndexBuilder gathers chunks from bytes fed to it in pieces and writes them through a
 * temporary file that is committed last. ensure_chunk_index writes a fresh index only when the
 * present one does not read as sound, and reports whether it wrote.
 */
#include <ombrel/publisher/chunk_index_store.hpp>

#include <ombrel/core/posix_file.hpp>
#include <ombrel/core/posix_path.hpp>
#include <ombrel/core/server_layout.hpp>
#include <ombrel/core/utf8.hpp>
#include <ombrel/delta/chunk_index.hpp>
#include <ombrel/publisher/blob_temporary.hpp>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace ombrel::publish {
namespace {

ChunkIndexCheck unsound(std::string problem) {
  return ChunkIndexCheck{.state = ChunkIndexState::unsound, .problem = std::move(problem)};
}

// Reads until `size` bytes are filled or read_some returns 0 for end of file, then shrinks the
// vector to what was read, so a file that shrank after its stat yields fewer bytes rather than
// zero padding.
Result<std::vector<std::byte>> read_all(const UniqueFd& fd, std::uint64_t size,
                                        const std::filesystem::path& path) {
  std::vector<std::byte> bytes(size);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const std::size_t count = OMBREL_TRY_CONTEXT(read_some(fd, std::span(bytes).subspan(filled)),
                                                 "read " + display_path(path));
    if (count == 0) {
      break;
    }
    filled += count;
  }
  bytes.resize(filled);
  return bytes;
}

Result<UniqueFd> open_blob(const DirectoryHandle& blobs, const std::filesystem::path& blobs_dir,
                           std::string_view sha256) {
  // O_NOFOLLOW makes a symbolic link fail to open instead of being followed, and O_NONBLOCK keeps
  // an open of a FIFO from waiting for a writer.
  return OMBREL_TRY_CONTEXT(
      blobs.open_file(std::string(sha256), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW),
      "open " + display_path(blobs_dir / sha256));
}

// The first chunk where two lists part, or nothing when they are the same.
std::optional<std::size_t> first_difference(const std::vector<delta::Chunk>& a,
                                            const std::vector<delta::Chunk>& b) {
  // mismatch stops at the end of the shorter list, so a list that is a prefix of the other still
  // differs: with 3 equal chunks in a and 5 in b the result is 3.
  const auto [left, right] = std::ranges::mismatch(a, b);
  if (left == a.end() && right == b.end()) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(left - a.begin());
}

} // namespace

// A missing file gives a default-constructed result, not an error; problems with the file itself
// become an unsound check, and only I/O failures are errors.
Result<CheckedChunkIndex> read_chunk_index_file(const DirectoryHandle& blobs,
                                                const std::filesystem::path& blobs_dir,
                                                std::string_view sha256, std::uint64_t size) {
  const std::string name = chunk_index_file_name(sha256);
  const std::filesystem::path path = blobs_dir / name;
  auto fd = blobs.open_file(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (!fd) {
    // Errors that carry no OS error number fall through value_or(0) to the default branch.
    switch (fd.error().os_error_number().value_or(0)) {
    case ENOENT:
      return CheckedChunkIndex{};
    case ELOOP:
    case ENXIO:
      return CheckedChunkIndex{.check = unsound("it is not a regular file"), .bytes = {}};
    default:
      return fail(std::move(fd).error().context("open " + display_path(path)));
    }
  }
  // The metadata comes from the open descriptor, so the file whose type and size are checked is
  // the one that gets read.
  const FileMetadata status = OMBREL_TRY_CONTEXT(fd_metadata(*fd), "stat " + display_path(path));
  if (status.type != FileType::regular) {
    return CheckedChunkIndex{.check = unsound("it is not a regular file"), .bytes = {}};
  }
  // A larger file is no index of this blob, and is not read.
  if (status.size > delta::max_chunk_index_size(size)) {
    return CheckedChunkIndex{.check = unsound("it is " + std::to_string(status.size) +
                                              " bytes, more than any index of a " +
                                              std::to_string(size) + "-byte blob"),
                             .bytes = {}};
  }
  std::vector<std::byte> bytes = OMBREL_TRY(read_all(*fd, status.size, path));
  // The parse checks the bytes against the expected hash and size; the parsed index is discarded
  // and only the bytes travel on.
  if (auto index = delta::read_chunk_index(bytes, {.sha256 = sha256, .size = size}); !index) {
    return CheckedChunkIndex{.check = unsound(index.error().one_line()), .bytes = {}};
  }
  return CheckedChunkIndex{.check = {.state = ChunkIndexState::sound, .problem = {}},
                           .bytes = std::move(bytes)};
}

// With Rechunk::no this is just the read-and-parse check; otherwise a sound index is also compared
// with a fresh chunking of the blob, and a difference yields an unsound check rather than an
// error.
Result<ChunkIndexCheck> inspect_chunk_index(const DirectoryHandle& blobs,
                                            const std::filesystem::path& blobs_dir,
                                            std::string_view sha256, std::uint64_t size,
                                            Rechunk rechunk) {
  const CheckedChunkIndex read = OMBREL_TRY(read_chunk_index_file(blobs, blobs_dir, sha256, size));
  if (read.check.state != ChunkIndexState::sound || rechunk == Rechunk::no) {
    return read.check;
  }
  // Parsed again because read_chunk_index_file returns only the bytes; having read as sound, they
  // are expected to parse here.
  const auto index =
      OMBREL_TRY(delta::read_chunk_index(read.bytes, {.sha256 = sha256, .size = size}));
  const UniqueFd blob = OMBREL_TRY(open_blob(blobs, blobs_dir, sha256));
  // Chunks the blob with the parameters stored in the index, so the comparison does not depend on
  // the parameters the current blob size would choose.
  const auto chunks = OMBREL_TRY(delta::chunk_file(blob, index.params, blobs_dir / sha256));
  if (const auto differs = first_difference(index.chunks, chunks)) {
    return unsound("its chunks differ from the blob's from chunk " + std::to_string(*differs) +
                   " on");
  }
  return read.check;
}

namespace {

// Serialises the index, writes it into a temporary under the index file's name and commits it
// last; any failure before that returns early without committing.
Status write_index(const DirectoryHandle& blobs, const std::filesystem::path& blobs_dir,
                   const delta::ChunkIndex& index) {
  const std::vector<std::byte> bytes = OMBREL_TRY_CONTEXT(
      delta::write_chunk_index(index), "index " + display_path(blobs_dir / index.blob_sha256));
  BlobTemporary temporary =
      OMBREL_TRY(BlobTemporary::create(blobs, blobs_dir, chunk_index_file_name(index.blob_sha256)));
  OMBREL_TRY_CONTEXT(write_all(temporary.fd(), bytes), "write " + display_path(temporary.path()));
  return std::move(temporary).commit();
}

} // namespace

// m_chunker is built from m_params, so m_params must be declared before m_chunker in the class for
// it to be initialised by then.
ChunkIndexBuilder::ChunkIndexBuilder(std::uint64_t blob_size)
    : m_blob_size(blob_size), m_params(delta::chunk_params_for(blob_size)), m_chunker(m_params) {}

// Appends the chunks completed so far to m_chunks; consecutive pieces of the blob may be fed over
// several calls.
void ChunkIndexBuilder::update(std::span<const std::byte> bytes) {
  m_chunker.update(bytes, m_chunks);
}

// Consumes the builder: finish adds the chunks still open before the index is assembled. The hash
// is taken from the caller as given; the builder computes none.
Status ChunkIndexBuilder::write(const DirectoryHandle& blobs,
                                const std::filesystem::path& blobs_dir,
                                std::string_view sha256) && {
  m_chunker.finish(m_chunks);
  return write_index(blobs, blobs_dir,
                     delta::ChunkIndex{.blob_size = m_blob_size,
                                       .blob_sha256 = std::string(sha256),
                                       .params = m_params,
                                       .chunks = std::move(m_chunks)});
}

Status write_chunk_index_file(const DirectoryHandle& blobs, const std::filesystem::path& blobs_dir,
                              std::string_view sha256, std::uint64_t size,
                              std::optional<std::span<const std::byte>> contents) {
  // Given contents are chunked in memory; otherwise the blob is read back from disk, with
  // index_blob given the expected hash and size.
  if (contents) {
    ChunkIndexBuilder builder(size);
    builder.update(*contents);
    return std::move(builder).write(blobs, blobs_dir, sha256);
  }
  const UniqueFd fd = OMBREL_TRY(open_blob(blobs, blobs_dir, sha256));
  return write_index(
      blobs, blobs_dir,
      OMBREL_TRY(delta::index_blob(fd, {.sha256 = sha256, .size = size}, blobs_dir / sha256)));
}

// Returns true only when it wrote an index. Inspection does not rechunk, so an index that parses
// but no longer matches the blob's chunks is kept.
Result<bool> ensure_chunk_index(const DirectoryHandle& blobs,
                                const std::filesystem::path& blobs_dir, std::string_view sha256,
                                std::uint64_t size,
                                std::optional<std::span<const std::byte>> contents) {
  const ChunkIndexCheck check =
      OMBREL_TRY(inspect_chunk_index(blobs, blobs_dir, sha256, size, Rechunk::no));
  if (check.state == ChunkIndexState::sound) {
    return false;
  }
  OMBREL_TRY(write_chunk_index_file(blobs, blobs_dir, sha256, size, contents));
  return true;
}

std::string chunk_index_file_name(std::string_view sha256) {
  return std::string(sha256) + std::string(server_layout::k_chunk_index_suffix);
}

} // namespace ombrel::publish
