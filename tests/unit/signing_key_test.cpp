#include "temp_dir.hpp"

#include <ombrel/core/signing.hpp>
#include <ombrel/publisher/signing_key.hpp>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

namespace ombrel::publish {
namespace {

using test::mode_of;
using test::read_file;
using test::ScopedUmask;
using test::TempDir;
using test::write_file;

TEST(SigningKey, NewKeyFileIsPrivatePkcs8AndLoadsAsTheSameKey) {
  const TempDir dir;
  const ScopedUmask open_mask(0);
  const auto key = SigningKey::generate();
  ASSERT_TRUE(key);

  ASSERT_TRUE(key->write_new_file(dir / "key.pem"));

  EXPECT_EQ(mode_of(dir / "key.pem"), 0600);
  EXPECT_TRUE(read_file(dir / "key.pem").starts_with("-----BEGIN PRIVATE KEY-----\n"));
  const auto loaded = SigningKey::load(dir / "key.pem");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(loaded->public_key(), key->public_key());
  // The patcher's form: 32 raw bytes in padded standard base64.
  EXPECT_TRUE(decode_fixed(key->public_key(), "public key", 32));
  EXPECT_EQ(key->public_key().size(), 44U);
}

// As other signing tools do, a private key that other users may read is
// refused rather than used: it may already be in other hands.
TEST(SigningKey, RefusesAKeyFileOtherUsersMayReadOrWrite) {
  const TempDir dir;
  const auto key = SigningKey::generate();
  ASSERT_TRUE(key && key->write_new_file(dir / "key.pem"));
  for (const mode_t mode : {0640, 0604, 0620, 0602}) {
    SCOPED_TRACE(mode);
    std::filesystem::permissions(dir / "key.pem", static_cast<std::filesystem::perms>(mode));

    const auto loaded = SigningKey::load(dir / "key.pem");

    ASSERT_FALSE(loaded);
    std::array<char, 16> octal{};
    std::snprintf(octal.data(), octal.size(), "%04o", static_cast<unsigned>(mode));
    EXPECT_EQ(loaded.error().message(), "signing key " + (dir / "key.pem").native() +
                                            " is open to other users (mode " + octal.data() +
                                            "); make it private with chmod 600");
  }
  std::filesystem::permissions(dir / "key.pem", static_cast<std::filesystem::perms>(0400));
  EXPECT_TRUE(SigningKey::load(dir / "key.pem"));
}

TEST(SigningKey, NeverOverwritesAnExistingFile) {
  const TempDir dir;
  write_file(dir / "key.pem", "precious");
  const auto key = SigningKey::generate();
  ASSERT_TRUE(key);

  const Status status = key->write_new_file(dir / "key.pem");

  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(),
            (dir / "key.pem").native() +
                " already exists; a private key file is never overwritten");
  EXPECT_EQ(read_file(dir / "key.pem"), "precious");
}

TEST(SigningKey, SignatureVerifiesWithThePatchersVerifier) {
  const auto key = SigningKey::generate();
  ASSERT_TRUE(key);
  const Manifest manifest{.schema = 1,
                          .app_id = "demo",
                          .channel = "live",
                          .version = "1",
                          .created_unix = 0,
                          .files = {}};
  const auto canonical = canonical_manifest_bytes(manifest);
  ASSERT_TRUE(canonical);

  const auto signature = key->sign(*canonical);

  ASSERT_TRUE(signature);
  EXPECT_EQ(signature->size(), 88U);
  EXPECT_TRUE(verify_manifest_signature(
      manifest, ManifestSignature{"ed25519", key->public_key(), *signature}, key->public_key()));
}

TEST(SigningKey, RefusesFilesThatHoldNoUsableEd25519Key) {
  const TempDir dir;
  // An EC P-256 key: a valid PEM private key of another algorithm.
  write_file(dir / "ec.pem", "-----BEGIN PRIVATE KEY-----\n"
                             "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgevZzL1gdAFr88hb2\n"
                             "OF/2NxApJCzGCEDdfSp6VQO30hyhRANCAAQRWz+jn65BtOMvdyHKcvjBeBSDZH2r\n"
                             "1RTwjmYSi9R/zpBnuQ4EiMnCqfMPWiZqB4QdbAd0E7oH50VpuZ1P087G\n"
                             "-----END PRIVATE KEY-----\n");
  write_file(dir / "text.pem", "hello");
  struct Case {
    std::string file;
    std::string message;
  };
  for (const Case& c : {Case{"ec.pem", " is not an Ed25519 key"},
                        Case{"text.pem", " is not an unencrypted PEM private key"}}) {
    SCOPED_TRACE(c.file);
    std::filesystem::permissions(dir / c.file, static_cast<std::filesystem::perms>(0600));
    const auto loaded = SigningKey::load(dir / c.file);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), "signing key " + (dir / c.file).native() + c.message);
  }
  const auto missing = SigningKey::load(dir / "missing.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(),
            (std::vector<std::string>{"open " + (dir / "missing.pem").native(),
                                      "No such file or directory (os error 2)"}));
}

} // namespace
} // namespace ombrel::publish
