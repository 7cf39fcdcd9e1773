#include <ombrel/publisher/blob_store.hpp>

#include <ombrel/core/fsutil.hpp>
#include <ombrel/core/openssl_handles.hpp>
#include <ombrel/core/posix_file.hpp>
#include <ombrel/core/posix_path.hpp>
#include <ombrel/core/utf8.hpp>

#include <openssl/evp.h>

#include <fcntl.h>

#include <array>
#include <memory>
#include <new>
#include <string>

namespace ombrel::publish {
namespace {

constexpr std::size_t k_chunk_size = 128 * 1024;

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

struct Copied {
  std::uint64_t size = 0;
  std::string sha256;
};

// One read of the source serves both the copy and its digest.
Result<Copied> copy_hashed(const std::filesystem::path& source,
                           const std::filesystem::path& target) {
  const UniqueFd in = OMBREL_TRY_CONTEXT(open_fd(source, O_RDONLY), "open " + display_path(source));
  advise_sequential(in);
  const UniqueFd out = OMBREL_TRY_CONTEXT(open_fd(target, O_WRONLY | O_CREAT | O_TRUNC, 0666),
                                          "create " + display_path(target));
  const auto buffer = std::make_unique_for_overwrite<std::byte[]>(k_chunk_size);
  Digest digest;
  Copied copied;
  for (;;) {
    const std::size_t count = OMBREL_TRY_CONTEXT(
        read_some(in, std::span(buffer.get(), k_chunk_size)), "read " + display_path(source));
    if (count == 0) {
      break;
    }
    const std::span chunk(buffer.get(), count);
    digest.update(chunk);
    OMBREL_TRY_CONTEXT(write_all(out, chunk), "write " + display_path(target));
    copied.size += count;
  }
  copied.sha256 = digest.hex();
  return copied;
}

} // namespace

Result<BlobState> inspect_blob(const std::filesystem::path& blobs_dir, std::string_view sha256,
                               std::uint64_t size) {
  const std::filesystem::path blob = blobs_dir / sha256;
  const auto existing = link_status(blob);
  if (!existing) {
    return BlobState::absent;
  }
  if (existing->type != FileType::regular || existing->size != size) {
    return BlobState::damaged;
  }
  return OMBREL_TRY(sha256_file(blob)) == sha256 ? BlobState::intact : BlobState::damaged;
}

Status write_blob(const std::filesystem::path& blobs_dir, const std::filesystem::path& source,
                  std::string_view sha256, std::uint64_t size) {
  const std::filesystem::path blob = blobs_dir / sha256;
  const std::filesystem::path temporary = blobs_dir / (std::string(sha256) + ".tmp");
  const Copied copied = OMBREL_TRY(copy_hashed(source, temporary));
  if (copied.size != size || copied.sha256 != sha256) {
    // The one failure a publisher can cause (by editing the source meanwhile):
    // leave OUT as it was rather than with a useless copy.
    [[maybe_unused]] const Status removed = remove_file(temporary);
    return fail(display_path(source) + " changed while the release was being made");
  }
  OMBREL_TRY_CONTEXT(rename_path(temporary, blob), "replace " + display_path(blob));
  return {};
}

} // namespace ombrel::publish
