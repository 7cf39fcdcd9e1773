/*
 * Creates a uniquely named file in the blobs directory for a blob's bytes: the digest, then 16
 * random hex digits, then ".tmp". commit closes the file and renames it onto the digest's own
 * name. Until commit succeeds, the destructor removes the temporary. Moving a BlobTemporary hands
 * that duty to the new object, so the file is removed by one owner only.
 */
#include <ombrel/publisher/blob_temporary.hpp>

#include <ombrel/core/posix_file.hpp>
#include <ombrel/core/posix_path.hpp>
#include <ombrel/core/utf8.hpp>

#include <openssl/rand.h>

#include <fcntl.h>

#include <array>
#include <utility>

namespace ombrel::publish {
namespace {

// 8 random bytes give 16 hex digits in the name.
constexpr std::size_t k_random_bytes = 8;

Result<std::string> random_hex() {
  std::array<unsigned char, k_random_bytes> bytes{};
  // RAND_bytes reports success with 1. Any other result fails the creation, and no name is made up
  // without randomness.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return fail("draw random bytes for a temporary name");
  }
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char byte : bytes) {
    text += k_digits[byte >> 4];
    text += k_digits[byte & 0xF];
  }
  return text;
}

} // namespace

Result<BlobTemporary> BlobTemporary::create(const DirectoryHandle& blobs,
                                            const std::filesystem::path& blobs_dir,
                                            std::string_view sha256) {
  std::string name = std::string(sha256) + "." + OMBREL_TRY(random_hex()) + ".tmp";
  const std::filesystem::path path = blobs_dir / name;
  // O_EXCL and O_NOFOLLOW make the open fail rather than reuse an existing entry or follow a link.
  // A name collision fails and is not retried.
  UniqueFd fd =
      OMBREL_TRY_CONTEXT(blobs.open_file(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666),
                         "create " + display_path(path));
  // Built before the stat, so that if the stat or the check below fails, the destructor removes
  // the file just created.
  BlobTemporary temporary(blobs, blobs_dir, std::string(sha256), std::move(name), std::move(fd));
  const FileMetadata status =
      OMBREL_TRY_CONTEXT(fd_metadata(temporary.m_fd), "stat " + display_path(path));
  // A link count other than 1 means another name shares the file.
  if (status.type != FileType::regular || status.links != 1) {
    return fail(display_path(path) + " is not the new file this release created");
  }
  return temporary;
}

// m_path is computed from m_blobs_dir, so m_blobs_dir must be declared before m_path.
BlobTemporary::BlobTemporary(const DirectoryHandle& blobs, std::filesystem::path blobs_dir,
                             std::string sha256, std::string name, UniqueFd fd)
    : m_blobs(&blobs), m_blobs_dir(std::move(blobs_dir)), m_sha256(std::move(sha256)),
      m_name(std::move(name)), m_path(m_blobs_dir / m_name), m_fd(std::move(fd)) {}

// The moved-from object is marked done, so its destructor removes nothing.
BlobTemporary::BlobTemporary(BlobTemporary&& other) noexcept
    : m_blobs(other.m_blobs), m_blobs_dir(std::move(other.m_blobs_dir)),
      m_sha256(std::move(other.m_sha256)), m_name(std::move(other.m_name)),
      m_path(std::move(other.m_path)), m_fd(std::move(other.m_fd)),
      m_done(std::exchange(other.m_done, true)) {}

BlobTemporary::~BlobTemporary() {
  if (!m_done) {
    // Best effort: a temporary left behind is one of gc's leftovers.
    [[maybe_unused]] const Status removed = m_blobs->remove_file(m_name);
  }
}

// The descriptor is closed before the rename. m_done is set only after the rename succeeds, so a
// failed rename leaves the destructor to remove the temporary.
Status BlobTemporary::commit() && {
  m_fd.reset();
  OMBREL_TRY_CONTEXT(m_blobs->rename_entry(m_name, m_sha256),
                     "replace " + display_path(m_blobs_dir / m_sha256));
  m_done = true;
  return {};
}

} // namespace ombrel::publish
