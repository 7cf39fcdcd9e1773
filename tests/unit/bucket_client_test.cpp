#include <ombrel/objstore/bucket.hpp>
#include <ombrel/objstore/store_text.hpp>

#include "hostile_store_process.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel::objstore {
namespace {

const Credentials k_credentials{.access_key = "AKIDEXAMPLE",
                                .secret_key = "secret/Key+Example",
                                .session_token = "token/Example"};

std::string message_of(const Error& error) {
  std::string text;
  for (const std::string& link : error.chain()) {
    text += link + "\n";
  }
  return text;
}

TEST(BucketClient, ListingThatNeverEndsIsRefusedAtItsBound) {
  const test::TempDir dir;
  const test::HostileStoreProcess store(dir.path(), "growing_token");
  ASSERT_TRUE(store.listening());
  struct Case {
    ListingLimits limits;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{.pages = 5, .objects = 100}, "list s3://bucket/game/: the listing goes on past 5 pages"},
      {{.pages = 100, .objects = 3},
       "list s3://bucket/game/: the store listed more than 3 objects"},
  };
  for (const Case& c : cases) {
    BucketClient client(StoreConfig{.endpoint = store.endpoint(),
                                    .addressing = Addressing::path,
                                    .region = "us-east-1",
                                    .credentials = k_credentials,
                                    .location = {.bucket = "bucket", .prefix = "game"}});
    const auto listed = client.list(c.limits);
    ASSERT_FALSE(listed) << c.error;
    EXPECT_NE(message_of(listed.error()).find(c.error), std::string::npos)
        << message_of(listed.error());
  }
}

TEST(BucketClient, ListingKeepsOnlyKeysInsideThePrefix) {
  const test::TempDir dir;
  const test::HostileStoreProcess store(dir.path(), "outside_keys");
  ASSERT_TRUE(store.listening());
  BucketClient client(StoreConfig{.endpoint = store.endpoint(),
                                  .addressing = Addressing::path,
                                  .region = "us-east-1",
                                  .credentials = k_credentials,
                                  .location = {.bucket = "bucket", .prefix = "game"}});
  const auto listed = client.list();
  ASSERT_TRUE(listed) << message_of(listed.error());
  // The store holds nothing but what its listings add outside the prefix.
  for (const ListedObject& object : *listed) {
    ADD_FAILURE() << "listed " << object.key;
  }
}

TEST(StoreText, HidesCredentialsAndEscapesControlCharacters) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"Credential=AKIDEXAMPLE/2026", "Credential=***/2026"},
      {"secret secret/Key+Example twice secret/Key+Example", "secret *** twice ***"},
      {"x-amz-security-token=token/Example", "x-amz-security-token=***"},
      {"\x1b[2Jcleared\r\nfake: line", "\\x1b[2Jcleared\\x0d\\x0afake: line"},
      {"\xc2\x9b"
       "31m and \xc2\x85 next",
       "\\u009b31m and \\u0085 next"},
      {"caf\xc3\xa9 \xc2\xa0 kept", "caf\xc3\xa9 \xc2\xa0 kept"},
      {"\xff broken", "\xef\xbf\xbd broken"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown_store_text(c.text, k_credentials), c.shown) << c.text;
  }
}

} // namespace
} // namespace ombrel::objstore
