/*
 * Loads, generates, stores and uses Ed25519 signing keys with OpenSSL. load reads a private PEM
 * file only if no other user may read it, and keeps its device, inode and bytes so a release can
 * recognise that file. It then derives the base64 public key, as generate does for a fresh key
 * that has no such record. write_new_file stores a key as unencrypted PKCS#8 PEM in a new 0600
 * file, and sign returns a base64 Ed25519 signature. Private key text read from a file is wiped
 * when released.
 */
#include <ombrel/publisher/signing_key.hpp>

#include <ombrel/core/posix_file.hpp>
#include <ombrel/core/posix_path.hpp>
#include <ombrel/core/utf8.hpp>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <vector>

namespace ombrel::publish {
namespace {

// Raw Ed25519 sizes: a 32-byte public key and a 64-byte signature.
constexpr std::size_t k_public_key_size = 32;
constexpr std::size_t k_signature_size = 64;
// A PEM Ed25519 key is about 120 bytes; anything near this is some other file.
constexpr std::size_t k_key_file_limit = 64 * 1024;

// Private key text is wiped before its memory is given back.
class SecretBytes {
public:
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  // OPENSSL_cleanse is used so the wipe is not dropped as a dead store the way a plain memset can
  // be.
  ~SecretBytes() { OPENSSL_cleanse(m_bytes.data(), m_bytes.size()); }

  std::vector<std::byte>& bytes() noexcept { return m_bytes; }
  const std::vector<std::byte>& bytes() const noexcept { return m_bytes; }

private:
  std::vector<std::byte> m_bytes;
};

// `message` over the reason OpenSSL queued for the failure, if it queued one.
Error openssl_error(std::string message) {
  // Takes the earliest queued error code, then empties the queue so later OpenSSL calls start
  // clean.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  const char* reason = code == 0 ? nullptr : ERR_reason_error_string(code);
  if (reason == nullptr) {
    return Error(std::move(message));
  }
  return Error(std::move(message), Error(reason));
}

std::string encode_base64(std::span<const unsigned char> bytes) {
  // Four characters per three bytes, rounded up: 32 bytes give 4*11 = 44 characters and 64 give
  // 88, padding included.
  std::string text(4 * ((bytes.size() + 2) / 3), '\0');
  // EVP_EncodeBlock adds a terminating NUL after the text: give it room.
  std::vector<unsigned char> out(text.size() + 1);
  EVP_EncodeBlock(out.data(), bytes.data(), static_cast<int>(bytes.size()));
  text.assign(out.begin(), out.end() - 1);
  return text;
}

std::string octal_mode(mode_t mode) {
  std::array<char, 16> text{};
  // The 07777 mask keeps the setuid, setgid and sticky bits with the permissions: a mode of
  // 0100640 prints as "0640".
  std::snprintf(text.data(), text.size(), "%04o", static_cast<unsigned>(mode & 07777));
  return text.data();
}

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

Result<FileIdentity> read_small_file(const std::filesystem::path& path, SecretBytes& contents) {
  const UniqueFd fd = OMBREL_TRY_CONTEXT(open_fd(path, O_RDONLY), "open " + display_path(path));
  // As other signing tools do: a key others may read may be in their hands already.
  const FileMetadata status = OMBREL_TRY_CONTEXT(fd_metadata(fd), "stat " + display_path(path));
  // Any group or other bit refuses the key: 0600 passes, while 0640 has 040 set and fails.
  if ((status.permissions & 077) != 0) {
    return fail("signing key " + display_path(path) + " is open to other users (mode " +
                octal_mode(status.permissions) + "); make it private with chmod 600");
  }
  std::vector<std::byte>& bytes = contents.bytes();
  // Room for one byte past the limit lets a file of exactly the limit pass, and tells a longer one
  // apart without reading it all.
  bytes.resize(k_key_file_limit + 1);
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const std::size_t count = OMBREL_TRY_CONTEXT(read_some(fd, std::span(bytes).subspan(filled)),
                                                 "read " + display_path(path));
    if (count == 0) {
      break;
    }
    filled += count;
  }
  if (filled > k_key_file_limit) {
    return fail("signing key " + display_path(path) + " is too large to be a PEM private key");
  }
  bytes.resize(filled);
  // The identity comes from the opened descriptor, so it names the file actually read even if the
  // path changed afterwards.
  return FileIdentity{.device = status.device, .inode = status.inode};
}

// No passphrase is ever asked for: the tool runs unattended.
int refuse_passphrase(char*, int, int, void*) { return 0; }

} // namespace

// Kept so a release can refuse to publish the key file, a link to it or a copy.
struct SigningKey::LoadedFrom {
  FileIdentity identity;
  SecretBytes contents;
};

Result<SigningKey> SigningKey::from_key(KeyPtr key) {
  std::array<unsigned char, k_public_key_size> raw{};
  std::size_t length = raw.size();
  // The length must come back as exactly 32; anything else is treated as a failure.
  if (EVP_PKEY_get_raw_public_key(key.get(), raw.data(), &length) != 1 || length != raw.size()) {
    return fail(openssl_error("read the public half of the signing key"));
  }
  return SigningKey(std::move(key), encode_base64(raw));
}

Result<SigningKey> SigningKey::generate() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) {
    return fail(openssl_error("generate an Ed25519 key pair"));
  }
  return from_key(std::move(key));
}

Result<SigningKey> SigningKey::load(const std::filesystem::path& pem_file) {
  // Built before parsing, so the PEM text lands in SecretBytes and is wiped on every early return.
  auto file = std::make_shared<LoadedFrom>();
  SecretBytes& pem = file->contents;
  file->identity = OMBREL_TRY(read_small_file(pem_file, pem));
  const OpensslPtr<BIO> bio(
      BIO_new_mem_buf(pem.bytes().data(), static_cast<int>(pem.bytes().size())));
  if (!bio) {
    return fail(openssl_error("read signing key " + display_path(pem_file)));
  }
  // refuse_passphrase returns a length of 0, so an encrypted key fails to load instead of
  // prompting.
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_passphrase, nullptr));
  if (!key) {
    return fail(openssl_error("signing key " + display_path(pem_file) +
                              " is not an unencrypted PEM private key"));
  }
  // Only Ed25519 is accepted; a valid PEM key of another type is refused here.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
    return fail("signing key " + display_path(pem_file) + " is not an Ed25519 key");
  }
  SigningKey loaded = OMBREL_TRY(from_key(std::move(key)));
  loaded.m_file = std::move(file);
  return loaded;
}

// A generated key has no m_file, so it matches no file or contents and reports a size of 0.
bool SigningKey::is_file(std::uint64_t device, std::uint64_t inode) const noexcept {
  return m_file && m_file->identity.device == device && m_file->identity.inode == inode;
}

bool SigningKey::has_contents(std::span<const std::byte> contents) const noexcept {
  return m_file && std::ranges::equal(m_file->contents.bytes(), contents);
}

std::uint64_t SigningKey::file_size() const noexcept {
  return m_file ? m_file->contents.bytes().size() : 0;
}

Status SigningKey::write_new_file(const std::filesystem::path& pem_file) const {
  // The encoded key is held in a secure-memory BIO, which is freed when this returns.
  const OpensslPtr<BIO> bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), m_key.get(), nullptr, nullptr, 0, nullptr,
                                            nullptr) != 1) {
    return fail(openssl_error("encode the private key"));
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  const std::span pem(reinterpret_cast<const std::byte*>(data), static_cast<std::size_t>(length));

  // O_EXCL makes creation fail if anything already has the name, so an existing key is never
  // replaced. Mode 0600 is also what load demands.
  auto fd = open_fd(pem_file, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) {
    if (fd.error().os_error_number() == EEXIST) {
      return fail(display_path(pem_file) + " already exists; a private key file is never "
                                           "overwritten");
    }
    return fail(std::move(fd).error().context("create " + display_path(pem_file)));
  }
  Status written = write_all(*fd, pem);
  // failed_step names whichever of write or sync ran last, so the error says which one failed.
  const char* failed_step = "write ";
  if (written) {
    written = full_sync(*fd);
    failed_step = "sync ";
  }
  if (!written) {
    // A cut-off key is of no use, and would stand in the way of the next try.
    fd->reset();
    [[maybe_unused]] const Status removed = remove_file(pem_file);
    return fail(std::move(written).error().context(failed_step + display_path(pem_file)));
  }
  return {};
}

Result<std::string> SigningKey::sign(std::string_view message) const {
  const OpensslPtr<EVP_MD_CTX> context(EVP_MD_CTX_new());
  std::array<unsigned char, k_signature_size> signature{};
  std::size_t length = signature.size();
  // Ed25519 signs the message in one pass with no separate digest, which is why the digest
  // argument is null.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, m_key.get()) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      length != signature.size()) {
    return fail(openssl_error("sign the manifest"));
  }
  return encode_base64(signature);
}

} // namespace ombrel::publish
