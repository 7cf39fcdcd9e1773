#pragma once

#include <ombrel/core/error.hpp>
#include <ombrel/core/openssl_handles.hpp>

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace ombrel::publish {

// An Ed25519 private key for signing manifests.
class SigningKey {
public:
  [[nodiscard]] static Result<SigningKey> generate();
  // Reads an unencrypted PEM private key (PKCS#8, as written by write_new_file).
  [[nodiscard]] static Result<SigningKey> load(const std::filesystem::path& pem_file);

  // Writes the key as unencrypted PKCS#8 PEM to a file that is created here with
  // mode 0600; an existing file is never overwritten.
  [[nodiscard]] Status write_new_file(const std::filesystem::path& pem_file) const;

  // The raw 32-byte public key in standard base64 (44 characters), the form
  // the patcher's --trusted-public-key takes.
  [[nodiscard]] const std::string& public_key() const noexcept { return m_public_key; }

  // Whether a file is the one this key was loaded from: the same file, or one
  // holding the same bytes. False for a generated key.
  [[nodiscard]] bool is_file(std::uint64_t device, std::uint64_t inode) const noexcept;
  [[nodiscard]] bool has_contents(std::span<const std::byte> contents) const noexcept;
  // The size of the file the key was loaded from; 0 for a generated key.
  [[nodiscard]] std::uint64_t file_size() const noexcept;

  // The 64-byte Ed25519 signature of `message` in standard base64 (88 characters).
  [[nodiscard]] Result<std::string> sign(std::string_view message) const;

private:
  using KeyPtr = OpensslPtr<EVP_PKEY>;
  struct LoadedFrom;

  [[nodiscard]] static Result<SigningKey> from_key(KeyPtr key);
  SigningKey(KeyPtr key, std::string public_key)
      : m_key(std::move(key)), m_public_key(std::move(public_key)) {}

  KeyPtr m_key;
  std::string m_public_key;
  std::shared_ptr<const LoadedFrom> m_file;
};

} // namespace ombrel::publish
