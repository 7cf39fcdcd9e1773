/*
 * Stores source files as blobs named by the lowercase hex SHA-256 of their contents, and judges
 * blobs already in the blobs directory. store_file hashes a source first, holding it in memory
 * when it is at most 4 MiB and otherwise hashing it in a separate pass. It then claims the digest
 * in SettledBlobs, so each digest is settled by one caller only, and inspects any blob already at
 * that name. Only when a writable directory handle is given does it write anything: the blob goes
 * through a BlobTemporary that is renamed into place, and a chunk index is written when the size
 * reaches the configured minimum. Large files are read again by copy_checked, which hashes as it
 * copies and commits nothing if the bytes no longer match the first pass.
 */
#include <ombrel/publisher/blob_store.hpp>

#include <ombrel/core/fsutil.hpp>
#include <ombrel/core/openssl_handles.hpp>
#include <ombrel/core/posix_file.hpp>
#include <ombrel/core/posix_path.hpp>
#include <ombrel/core/utf8.hpp>
#include <ombrel/publisher/blob_temporary.hpp>
#include <ombrel/publisher/chunk_index_store.hpp>

#include <openssl/evp.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <new>
#include <string>

namespace ombrel::publish {
namespace {

// Read size for copy_hashed, which handles only files over 4 MiB: a 5 MiB file takes 40 full
// reads, then one read returning 0.
constexpr std::size_t k_chunk_size = 128 * 1024;
// Files up to this size are held in memory between hashing and writing, so
// each is read once.
constexpr std::uint64_t k_whole_file_limit = 4 * 1024 * 1024;

// SHA-256 over an OpenSSL EVP context. Any OpenSSL failure is thrown as std::bad_alloc rather than
// returned as a Result. hex finalizes the context, so it is called once, after the last update.
class Digest {
public:
  Digest() : m_context(EVP_MD_CTX_new()) {
    if (!m_context || EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr) != 1) {
      throw std::bad_alloc();
    }
  }
  void update(std::span<const std::byte> bytes) {
    if (EVP_DigestUpdate(m_context.get(), bytes.data(), bytes.size()) != 1) {
      throw std::bad_alloc();
    }
  }
  // Each byte becomes two lowercase digits, high nibble first, so 0xA7 gives "a7" and SHA-256's 32
  // bytes give the 64 characters used as a blob's name.
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(m_context.get(), digest.data(), &length) != 1) {
      throw std::bad_alloc();
    }
    static constexpr char k_digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
      text += k_digits[digest[i] >> 4];
      text += k_digits[digest[i] & 0xF];
    }
    return text;
  }

private:
  OpensslPtr<EVP_MD_CTX> m_context;
};

// What copy_hashed actually read, which copy_checked compares with the digest and size from the
// first hashing pass.
struct Copied {
  std::uint64_t size = 0;
  std::string sha256;
};

// One read of the source serves the copy, its digest and its chunk index.
Result<Copied> copy_hashed(const SourceFile& source, const BlobTemporary& target,
                           std::optional<ChunkIndexBuilder>& index) {
  const UniqueFd in = OMBREL_TRY(open_listed(source));
  advise_sequential(in);
  const auto buffer = std::make_unique_for_overwrite<std::byte[]>(k_chunk_size);
  Digest digest;
  Copied copied;
  for (;;) {
    const std::size_t count = OMBREL_TRY_CONTEXT(
        read_some(in, std::span(buffer.get(), k_chunk_size)), "read " + display_path(source.path));
    // A zero read is the end of the file. The size counted is the number of bytes read, so a file
    // that grew or shrank since hashing shows up as a mismatch in copy_checked.
    if (count == 0) {
      break;
    }
    const std::span chunk(buffer.get(), count);
    digest.update(chunk);
    if (index) {
      index->update(chunk);
    }
    OMBREL_TRY_CONTEXT(write_all(target.fd(), chunk), "write " + display_path(target.path()));
    copied.size += count;
  }
  copied.sha256 = digest.hex();
  return copied;
}

} // namespace

// Absent when the name has no entry. Damaged when open reports ELOOP (O_NOFOLLOW meeting a
// symbolic link) or ENXIO, when the entry is not a regular file, or when its size differs. Intact
// only when its contents hash to sha256. Any other open error fails with the path as context.
Result<BlobState> inspect_blob(const DirectoryHandle& blobs, const std::filesystem::path& blobs_dir,
                               std::string_view sha256, std::uint64_t size) {
  const std::filesystem::path blob = blobs_dir / sha256;
  // Opened without following a link or waiting on a FIFO, and read only when
  // it is a regular file: anything else planted at the name is damage, not
  // something to read forever while OUT's lock is held.
  auto fd = blobs.open_file(std::string(sha256), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (!fd) {
    // An error that carries no OS number falls through to the default case and fails.
    switch (fd.error().os_error_number().value_or(0)) {
    case ENOENT:
      return BlobState::absent;
    case ELOOP:
    case ENXIO:
      return BlobState::damaged;
    default:
      return fail(std::move(fd).error().context("open " + display_path(blob)));
    }
  }
  const FileMetadata status = OMBREL_TRY_CONTEXT(fd_metadata(*fd), "stat " + display_path(blob));
  // A wrong size is decided here, before any of the blob is read for hashing.
  if (status.type != FileType::regular || status.size != size) {
    return BlobState::damaged;
  }
  return OMBREL_TRY(sha256_file(*fd, blob)) == sha256 ? BlobState::intact : BlobState::damaged;
}

// Used when there is no writable handle. A missing blobs directory means the blob is absent rather
// than an error.
Result<BlobState> inspect_blob(const std::filesystem::path& blobs_dir, std::string_view sha256,
                               std::uint64_t size) {
  auto blobs = DirectoryHandle::open(blobs_dir);
  if (!blobs) {
    if (blobs.error().os_error_number() == ENOENT) {
      return BlobState::absent;
    }
    return fail(std::move(blobs).error().context("open " + display_path(blobs_dir)));
  }
  return inspect_blob(*blobs, blobs_dir, sha256, size);
}

namespace {

// Used for files held in memory. The bytes appear under the digest's name only through the rename
// in commit, so a failed write leaves nothing at that name, and the temporary's destructor removes
// the temporary.
Status write_temporary_then_rename(const BlobsDir& blobs, std::string_view sha256,
                                   std::span<const std::byte> contents) {
  BlobTemporary temporary = OMBREL_TRY(BlobTemporary::create(*blobs.writable, blobs.path, sha256));
  OMBREL_TRY_CONTEXT(write_all(temporary.fd(), contents),
                     "write " + display_path(temporary.path()));
  return std::move(temporary).commit();
}

// A minimum of 0 turns chunk indexes off. With a minimum of 1048576, a file of exactly 1048576
// bytes gets an index and one of 1048575 bytes does not.
bool wants_chunk_index(const BlobsDir& blobs, std::uint64_t size) {
  return blobs.chunk_index_min_size > 0 && size >= blobs.chunk_index_min_size;
}

// Used for files over the in-memory limit. stored carries the digest and the listed size from the
// first pass, and the copy is hashed again as it is written.
Status copy_checked(const BlobsDir& blobs, const SourceFile& source, const StoredFile& stored) {
  BlobTemporary temporary =
      OMBREL_TRY(BlobTemporary::create(*blobs.writable, blobs.path, stored.sha256));
  std::optional<ChunkIndexBuilder> index;
  if (wants_chunk_index(blobs, stored.size)) {
    index.emplace(stored.size);
  }
  const Copied copied = OMBREL_TRY(copy_hashed(source, temporary, index));
  // Returning here destroys temporary, whose destructor removes the partial copy.
  if (copied.size != stored.size || copied.sha256 != stored.sha256) {
    // The one failure a publisher can cause (by editing the source meanwhile):
    // leave OUT as it was rather than with a useless copy.
    return fail(display_path(source.path) + " changed while the release was being made");
  }
  // The chunk index is written only after the blob is in place, so a failed commit writes no
  // index.
  OMBREL_TRY(std::move(temporary).commit());
  if (index) {
    OMBREL_TRY(std::move(*index).write(*blobs.writable, blobs.path, stored.sha256));
  }
  return {};
}

struct WholeFile {
  std::unique_ptr<std::byte[]> buffer;
  std::size_t size = 0;

  [[nodiscard]] std::span<const std::byte> bytes() const { return {buffer.get(), size}; }
};

// A file that grew since it was listed is read to its end all the same.
Result<WholeFile> read_whole(const SourceFile& source) {
  const UniqueFd in = OMBREL_TRY(open_listed(source));
  // One byte more than listed, so that one read more finds the end.
  std::size_t capacity = source.size + 1;
  auto buffer = std::make_unique_for_overwrite<std::byte[]>(capacity);
  std::size_t filled = 0;
  for (;;) {
    if (filled == capacity) {
      auto larger = std::make_unique_for_overwrite<std::byte[]>(capacity * 2);
      std::copy_n(buffer.get(), filled, larger.get());
      buffer = std::move(larger);
      capacity *= 2;
    }
    const std::size_t count =
        OMBREL_TRY_CONTEXT(read_some(in, std::span(buffer.get() + filled, capacity - filled)),
                           "read " + display_path(source.path));
    // The result's size is what was read, which store_file uses in place of the listed size.
    if (count == 0) {
      return WholeFile{.buffer = std::move(buffer), .size = filled};
    }
    filled += count;
  }
}

std::string hex_digest(std::span<const std::byte> bytes) {
  Digest digest;
  digest.update(bytes);
  return digest.hex();
}

} // namespace

Status make_blobs_durable(const std::filesystem::path& blobs_dir) {
  const UniqueFd fd = OMBREL_TRY_CONTEXT(open_fd(blobs_dir, O_RDONLY | O_DIRECTORY),
                                         "open " + display_path(blobs_dir));
  OMBREL_TRY_CONTEXT(sync_file_system(fd), "sync " + display_path(blobs_dir));
  return {};
}

// Returns true only for the first caller with a given digest; later callers get false. The mutex
// makes this hold across threads.
bool SettledBlobs::claim(const std::string& sha256) {
  const std::scoped_lock lock(m_mutex);
  return m_digests.insert(sha256).second;
}

Result<StoredFile> store_file(const BlobsDir& blobs, const SourceFile& source,
                              SettledBlobs& settled) {
  // The limit is inclusive, so a file of exactly 4 MiB is read whole.
  const bool whole = source.size <= k_whole_file_limit;
  WholeFile contents;
  StoredFile stored;
  if (whole) {
    contents = OMBREL_TRY(read_whole(source));
    stored.sha256 = hex_digest(contents.bytes());
    stored.size = contents.size;
  } else {
    const UniqueFd in = OMBREL_TRY(open_listed(source));
    stored.sha256 = OMBREL_TRY(sha256_file(in, source.path));
    stored.size = source.size;
  }
  // Another caller has already claimed this digest, so it is returned without inspecting or
  // writing the blob.
  if (!settled.claim(stored.sha256)) {
    return stored;
  }
  stored.blob = OMBREL_TRY(
      blobs.writable ? inspect_blob(*blobs.writable, blobs.path, stored.sha256, stored.size)
                     : inspect_blob(blobs.path, stored.sha256, stored.size));
  // Without a writable handle the blob's state is reported and nothing is written.
  if (!blobs.writable) {
    return stored;
  }
  if (stored.blob == BlobState::intact) {
    // Reused, and so is its chunk index when that reads as the blob's.
    if (wants_chunk_index(blobs, stored.size)) {
      // Whole files pass their in-memory bytes, and large files pass none.
      OMBREL_TRY(ensure_chunk_index(*blobs.writable, blobs.path, stored.sha256, stored.size,
                                    whole ? std::optional(contents.bytes()) : std::nullopt));
    }
  } else if (whole) {
    // Any state other than intact, whether absent or damaged, is rewritten through a temporary
    // that is renamed onto the digest's name.
    OMBREL_TRY(write_temporary_then_rename(blobs, stored.sha256, contents.bytes()));
    if (wants_chunk_index(blobs, stored.size)) {
      OMBREL_TRY(write_chunk_index_file(*blobs.writable, blobs.path, stored.sha256, stored.size,
                                        contents.bytes()));
    }
  } else {
    // Writes the chunk index too, from the bytes it copies.
    OMBREL_TRY(copy_checked(blobs, source, stored));
  }
  return stored;
}

} // namespace ombrel::publish
