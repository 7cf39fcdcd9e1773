#include "temp_dir.hpp"

#include <ombrel/publisher/release_store.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace ombrel::publish {
namespace {

using test::TempDir;
using test::write_file;

Manifest release_of(std::string version) {
  return Manifest{.schema = 1,
                  .app_id = "demo",
                  .channel = "live",
                  .version = std::move(version),
                  .created_unix = 1'700'000'000,
                  .files = {}};
}

// Serves `version` on channel "live" of `out`, and returns what a read finds.
PublishedManifest serve(const std::filesystem::path& out, const std::string& version) {
  std::filesystem::create_directories(out / "channels");
  write_file(channel_manifest_path(out, "live"), manifest_document(release_of(version), {}));
  auto read = read_channel(out, "live");
  EXPECT_TRUE(read && *read);
  return std::move(**read);
}

// A second look under OUT's lock must see what another release served in
// between, never the first look's parse.
TEST(RereadChannel, ADocumentChangedSinceTheFirstReadIsParsedAgain) {
  const TempDir out;
  PublishedManifest first = serve(out.path(), "1");
  serve(out.path(), "2");
  const auto again = reread_channel(out.path(), "live", std::move(first));
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(*again);
  EXPECT_EQ((*again)->envelope.manifest.version, "2");
  EXPECT_EQ((*again)->document, manifest_document(release_of("2"), {}));
}

TEST(RereadChannel, AChannelRemovedSinceTheFirstReadIsNew) {
  const TempDir out;
  PublishedManifest first = serve(out.path(), "1");
  std::filesystem::remove(channel_manifest_path(out.path(), "live"));
  const auto again = reread_channel(out.path(), "live", std::move(first));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(*again);
}

TEST(RereadChannel, AnUnchangedDocumentGivesTheSameManifest) {
  const TempDir out;
  PublishedManifest first = serve(out.path(), "1");
  const auto again = reread_channel(out.path(), "live", first);
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(*again);
  EXPECT_EQ((*again)->envelope.manifest, first.envelope.manifest);
  EXPECT_EQ((*again)->document, first.document);
}

} // namespace
} // namespace ombrel::publish
