/*
 * Provides the bytes and checks that uploads rely on: hex SHA-256 and MD5 of text in memory,
 * deterministic gzip, request bodies read from a shared string or from a blob file, and a check of
 * a store's ETag against the MD5 of what was sent. A blob body owns a BlobReader that is shared by
 * its read callback and by sent_md5. The reader hashes every byte it hands out with both SHA-256
 * and MD5. Once the last byte is read, it checks the SHA-256 against the blob's name, and only
 * then does it expose the MD5. blob_md5 drives the same reader to the end without sending
 * anything.
 */
#include "push_bodies.hpp"

#include <ombrel/core/openssl_handles.hpp>
#include <ombrel/core/posix_file.hpp>

#include <zlib.h>

#include <fcntl.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

namespace ombrel::publish {
namespace {

// Lower-case, two digits per byte, high nibble first: the byte 0x3a gives "3a".
std::string hex(std::span<const unsigned char> bytes) {
  static constexpr std::string_view k_hex = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : bytes) {
    text += k_hex[byte >> 4];
    text += k_hex[byte & 0x0f];
  }
  return text;
}

std::string digest_hex(const EVP_MD* algorithm, std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  // A failing digest is thrown as std::bad_alloc, so callers get either a string or an exception.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, algorithm, nullptr) != 1) {
    throw std::bad_alloc();
  }
  return hex(std::span(digest.data(), length));
}

// Level 9 and gzip's own framing (window bits 15 + 16); zlib writes no name
// and a zero time unless given a header.
constexpr int k_gzip_level = 9;
constexpr int k_gzip_window_bits = 15 + 16;
// Memory level 8 is zlib's default.
constexpr int k_gzip_memory_level = 8;

// Streams a blob file exactly once, hashing what it hands out, so the checked bytes and the sent
// bytes are the same bytes.
class BlobReader {
public:
  BlobReader(UniqueFd fd, std::string digest, std::uint64_t size, std::string shown)
      : m_fd(std::move(fd)), m_digest(std::move(digest)), m_size(size), m_shown(std::move(shown)),
        m_context(EVP_MD_CTX_new()), m_md5_context(EVP_MD_CTX_new()) {
    if (!m_context || EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr) != 1 ||
        !m_md5_context || EVP_DigestInit_ex(m_md5_context.get(), EVP_md5(), nullptr) != 1) {
      throw std::bad_alloc();
    }
  }

  // Empty until every byte has been read and checked.
  [[nodiscard]] const std::string& md5() const { return m_md5; }

  Result<std::size_t> read(std::span<std::byte> out) {
    // Reads are capped at the declared size, so a file that grew after it was measured sends only
    // its first size bytes.
    const std::uint64_t left = m_size - m_read;
    if (out.size() > left) {
      out = out.first(static_cast<std::size_t>(left));
    }
    const std::size_t got = OMBREL_TRY_CONTEXT(read_some(m_fd, out), "read " + m_shown);
    // A zero read before the declared size means the file is shorter than its manifest says, and
    // the body fails.
    if (got == 0) {
      return fail(m_shown + " ended after " + std::to_string(m_read) + " of its " +
                  std::to_string(m_size) + " bytes; not uploaded");
    }
    EVP_DigestUpdate(m_context.get(), out.data(), got);
    EVP_DigestUpdate(m_md5_context.get(), out.data(), got);
    m_read += got;
    // The digest is checked on the read that delivers the last byte, so a damaged blob fails the
    // body itself.
    if (m_read == m_size) {
      OMBREL_TRY(check_digest());
    }
    return got;
  }

  // Finishes the SHA-256 first and the MD5 only when that SHA-256 matches, so md5() stays empty
  // for a damaged blob. It runs once: for an empty blob from blob_body, and otherwise from the
  // last read.
  Status check_digest() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_context.get(), digest.data(), &length);
    const std::string actual = hex(std::span(digest.data(), length));
    if (actual != m_digest) {
      return fail(m_shown + " is damaged: its contents hash to " + actual +
                  ", not to its name; not uploaded");
    }
    EVP_DigestFinal_ex(m_md5_context.get(), digest.data(), &length);
    m_md5 = hex(std::span(digest.data(), length));
    return {};
  }

private:
  UniqueFd m_fd;
  std::string m_digest;
  std::uint64_t m_size;
  std::string m_shown;
  OpensslPtr<EVP_MD_CTX> m_context;
  OpensslPtr<EVP_MD_CTX> m_md5_context;
  // Bytes handed out so far; it never passes m_size, because read trims its buffer.
  std::uint64_t m_read = 0;
  std::string m_md5;
};

std::unexpected<Error> not_regular(const std::string& shown) {
  return fail(shown + " is not a regular file; not uploaded");
}

// Opened without waiting (a FIFO would wait for a writer for ever) and
// without following a link, then judged by the handle itself, so that what
// is read is what was checked.
Result<UniqueFd> open_regular(const std::filesystem::path& path, const std::string& shown) {
  auto opened = open_fd(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  // With O_NOFOLLOW a symbolic link fails with ELOOP, and that is reported as not a regular file
  // rather than as an open error.
  if (!opened && opened.error().os_error_number() == ELOOP) {
    return not_regular(shown);
  }
  UniqueFd fd = OMBREL_TRY_CONTEXT(std::move(opened), "open " + shown + " to upload");
  const FileMetadata metadata = OMBREL_TRY_CONTEXT(fd_metadata(fd), "stat " + shown);
  if (metadata.type != FileType::regular) {
    return not_regular(shown);
  }
  // Blocking is restored after the type check, so reads wait for data as they would on any plain
  // open.
  OMBREL_TRY_CONTEXT(set_blocking(fd), "open " + shown + " to upload");
  return fd;
}

} // namespace

std::string sha256_hex(std::string_view bytes) { return digest_hex(EVP_sha256(), bytes); }

std::string md5_hex(std::string_view bytes) { return digest_hex(EVP_md5(), bytes); }

Result<std::string> gzip_deterministic(std::string_view bytes) {
  z_stream stream{};
  if (deflateInit2(&stream, k_gzip_level, Z_DEFLATED, k_gzip_window_bits, k_gzip_memory_level,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return fail("cannot start gzip compression");
  }
  // deflateBound gives room for the whole output, so a single deflate with Z_FINISH can end the
  // stream; any other result is a failure.
  std::string out(deflateBound(&stream, bytes.size()), '\0');
  // zlib's interface takes non-const input it never writes.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  // Trimmed to the bytes written before deflateEnd frees the stream's state.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) {
    return fail("gzip compression did not finish");
  }
  return out;
}

http::RequestBody memory_body(std::shared_ptr<const std::string> bytes) {
  // The offset is shared, so every copy of the read callback continues from one position.
  auto offset = std::make_shared<std::size_t>(0);
  const std::uint64_t length = bytes->size();
  return {.length = length,
          .read = [bytes = std::move(bytes),
                   offset = std::move(offset)](std::span<std::byte> out) -> Result<std::size_t> {
            // Returns 0 once the string is used up.
            const std::size_t count = std::min(out.size(), bytes->size() - *offset);
            std::memcpy(out.data(), bytes->data() + *offset, count);
            *offset += count;
            return count;
          }};
}

Result<BlobBody> blob_body(const std::filesystem::path& path, std::string digest,
                           std::uint64_t size, std::string shown) {
  UniqueFd fd = OMBREL_TRY(open_regular(path, shown));
  const FileMetadata metadata = OMBREL_TRY_CONTEXT(fd_metadata(fd), "stat " + shown);
  // The size is taken from the open handle, so a file of the wrong length fails before any request
  // starts.
  if (metadata.size != size) {
    return fail(shown + " is " + std::to_string(metadata.size) + " bytes, its manifest says " +
                std::to_string(size) + "; not uploaded");
  }
  auto reader = std::make_shared<BlobReader>(std::move(fd), std::move(digest), size, shown);
  // An empty blob gets no read, so its digest is checked here and md5() is filled at once.
  if (size == 0) {
    OMBREL_TRY(reader->check_digest());
  }
  return BlobBody{
      .body = {.length = size,
               .read = [reader](std::span<std::byte> out) { return reader->read(out); }},
      .sent_md5 = [reader] { return reader->md5(); },
  };
}

// Reads the whole blob through the same reader to learn its MD5, so it fails as an upload would on
// a short, damaged or irregular file.
Result<std::string> blob_md5(const std::filesystem::path& path, std::string digest,
                             std::uint64_t size, std::string shown) {
  BlobBody blob = OMBREL_TRY(blob_body(path, std::move(digest), size, std::move(shown)));
  constexpr std::size_t k_buffer_bytes = 256 * 1024;
  std::vector<std::byte> buffer(k_buffer_bytes);
  for (std::uint64_t left = size; left > 0;) {
    left -= OMBREL_TRY(blob.body.read(buffer));
  }
  return blob.sent_md5();
}

// A quoted ETag loses its two quotes; a lone quote or an unquoted value comes back as it is.
std::string_view unquoted_etag(std::string_view etag) {
  if (etag.size() >= 2 && etag.starts_with('"') && etag.ends_with('"')) {
    return etag.substr(1, etag.size() - 2);
  }
  return etag;
}

Status check_confirmed(std::string_view shown, const std::optional<std::string>& etag,
                       std::string_view sent_md5) {
  const std::string_view confirmed = etag ? unquoted_etag(*etag) : std::string_view();
  // An empty sent MD5, as from a blob that never passed its digest check, never confirms, even
  // against an empty ETag.
  if (etag && !sent_md5.empty() && confirmed == sent_md5) {
    return {};
  }
  return fail("the store did not confirm " + std::string(shown) + ": it answered " +
              (etag ? "ETag " + *etag : std::string("no ETag")) +
              ", not the MD5 of the body sent (" + std::string(sent_md5) + ")");
}

} // namespace ombrel::publish
