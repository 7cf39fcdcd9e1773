/*
 * Runs publish_release end to end in temporary directories. It reads a source tree and stores each
 * distinct content once under OUT/blobs, named by its SHA-256. It writes the channel's document
 * under OUT/channels and a copy of each release under OUT/releases/CHANNEL. The Release fixture
 * builds a default request and records progress; the helpers hash, write files with modes,
 * snapshot whole trees and read inodes, so tests can prove what was and was not written. Later
 * tests cover skipped paths, blob repair, signing, channel guards and overrides, history entries,
 * refusals that leave every file untouched, channel names, SOURCE_DATE_EPOCH and the summary text.
 */
#include "temp_dir.hpp"

#include <ombrel/core/signing.hpp>
#include <ombrel/publisher/channel_guard.hpp>
#include <ombrel/publisher/release.hpp>
#include <ombrel/publisher/release_text.hpp>
#include <ombrel/publisher/release_time.hpp>
#include <ombrel/publisher/signing_key.hpp>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

namespace ombrel::publish {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// A fixed creation time shared by requests and expected manifests, so written documents can be
// compared byte for byte.
constexpr std::uint64_t k_created = 1700000000;

// Returns the lowercase hex SHA-256 of data, computed with OpenSSL's one-shot EVP_Digest; the
// digest length comes back from the call. Tests use it for the file name a blob of given contents
// has in OUT/blobs.
std::string sha256_hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first, then low, giving two hex digits per digest byte.
    hex.push_back(k_digits[digest[i] >> 4]);
    hex.push_back(k_digits[digest[i] & 0xF]);
  }
  return hex;
}

// Creates any missing parent directories, writes the contents, then sets the permission bits from
// mode. 0755 or 0700 is what makes a file executable in the release.
void put(const std::filesystem::path& path, std::string_view contents, mode_t mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  write_file(path, contents);
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

// Every path below `root` with its contents ("/" for a directory, "?" for
// anything else that is not a regular file), so a test can tell whether a
// tree changed at all.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string relative = entry.path().lexically_relative(root).native();
    // symlink_status does not follow links, so a link is recorded as "?" and its target's contents
    // never enter the snapshot.
    switch (entry.symlink_status().type()) {
    case std::filesystem::file_type::directory:
      tree[relative] = "/";
      break;
    case std::filesystem::file_type::regular:
      tree[relative] = read_file(entry.path());
      break;
    default:
      tree[relative] = "?";
    }
  }
  return tree;
}

// Returns the file names in OUT/blobs, sorted so comparisons do not depend on directory order.
std::vector<std::string> blob_names(const std::filesystem::path& out) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(out / "blobs")) {
    names.push_back(entry.path().filename().native());
  }
  std::ranges::sort(names);
  return names;
}

// Throws on a failed stat. An unchanged inode shows a blob was left in place rather than written
// again under the same name.
ino_t inode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw std::runtime_error("stat " + path.native());
  }
  return st.st_ino;
}

// The value of the inner "signature" member of a pretty document.
std::string signature_text(std::string_view document) {
  // Returns empty when no such member exists. Otherwise it returns everything from after the
  // opening quote to the next double quote, with no escape handling.
  constexpr std::string_view k_member = "\"signature\": \"";
  const std::size_t start = document.find(k_member);
  if (start == std::string_view::npos) {
    return {};
  }
  const std::size_t begin = start + k_member.size();
  return std::string(document.substr(begin, document.find('"', begin) - begin));
}

// Each test gets its own temporary directory holding source and out. It also gets a request for a
// first unsigned release 1.0.0 of app "demo" on channel "live".
class Release : public ::testing::Test {
protected:
  // The defaults are no signing key, no overrides, no dry run and case clashes refused. Tests copy
  // this request and change fields rather than building their own.
  [[nodiscard]] ReleaseRequest request() const {
    return ReleaseRequest{.source = m_dir / "source",
                          .out = m_dir / "out",
                          .app_id = "demo",
                          .channel = "live",
                          .version = "1.0.0",
                          .signing_key = std::nullopt,
                          .created_unix = k_created,
                          .overrides = {},
                          .dry_run = false,
                          .case_sensitive_only = false};
  }
  [[nodiscard]] std::filesystem::path source(std::string_view relative) const {
    return m_dir / "source" / relative;
  }
  [[nodiscard]] std::filesystem::path out(std::string_view relative) const {
    return m_dir / "out" / relative;
  }
  // Builds an expected manifest with the fixture's app, channel, version, time and schema 1. A
  // test changes the version itself when it needs another.
  [[nodiscard]] Manifest manifest(std::map<std::string, ManifestFile> files) const {
    return Manifest{.schema = 1,
                    .app_id = "demo",
                    .channel = "live",
                    .version = "1.0.0",
                    .created_unix = k_created,
                    .files = std::move(files)};
  }

  // Runs publish_release, appending every progress report to m_progress in arrival order.
  Result<ReleaseSummary> publish(const ReleaseRequest& request) {
    return publish_release(
        request, [this](const WorkProgress& progress) { m_progress.push_back(progress); });
  }

  TempDir m_dir;
  std::vector<WorkProgress> m_progress;
};

// Five files are published: 5 + 5 + 0 + 1 + 7 = 18 bytes. "hello" appears twice but is stored
// once, so there are four new blobs of 5 + 0 + 1 + 7 = 13 bytes. Keys sort by bytes, so "B.txt"
// precedes "bin/run". The executable flag comes from the 0755 mode.
TEST_F(Release, ListsEveryPublishedFileAndStoresEachContentOnce) {
  put(source("readme.txt"), "hello");
  put(source("bin/run"), "hello", 0755);
  put(source("data/levels/deep/empty.bin"), "");
  put(source("B.txt"), "B");
  put(source("donn\u00e9es/\u00e9t\u00e9 \u65e5\u672c.txt"), "bonjour");
  // Whatever the patcher never prunes is no part of a release, wherever it lies.
  put(source(".git/config"), "[core]");
  put(source("target/debug/app"), "build output", 0755);
  put(source("sub/.DS_Store"), "finder");
  put(source(".ombrel-patch/state.json"), "{}");
  put(source("ombrel-patcher"), "tool", 0755);
  put(source("profiles/main/keys.cfg"), "player");
  put(source("characterlist_eu.txt"), "player");
  put(source("maps/x.bin.part"), "half");
  // Ignored directories are not even looked into.
  std::filesystem::create_directories(source("node_modules"));
  // A link inside the tree would be refused if it were seen, so success here shows node_modules is
  // skipped without being read.
  std::filesystem::create_symlink("/etc/passwd", source("node_modules/link"));

  const auto summary = publish(request());
  ASSERT_TRUE(summary) << summary.error().message();

  const std::string hello = sha256_hex("hello");
  const Manifest expected = manifest({
      {"B.txt", {1, sha256_hex("B"), false}},
      {"bin/run", {5, hello, true}},
      {"data/levels/deep/empty.bin", {0, sha256_hex(""), false}},
      {"donn\u00e9es/\u00e9t\u00e9 \u65e5\u672c.txt", {7, sha256_hex("bonjour"), false}},
      {"readme.txt", {5, hello, false}},
  });
  // manifest_document with no signature gives the unsigned document the release should have
  // written.
  EXPECT_EQ(read_file(out("channels/live.json")), manifest_document(expected, std::nullopt));
  std::vector<std::string> digests = {hello, sha256_hex(""), sha256_hex("B"),
                                      sha256_hex("bonjour")};
  std::ranges::sort(digests);
  EXPECT_EQ(blob_names(out("")), digests);
  EXPECT_EQ(read_file(out("blobs/" + hello)), "hello");
  EXPECT_EQ(read_file(out("blobs/" + sha256_hex("bonjour"))), "bonjour");
  EXPECT_EQ(summary->files, 5U);
  EXPECT_EQ(summary->bytes, 18U);
  EXPECT_EQ(summary->new_blobs, 4U);
  EXPECT_EQ(summary->new_bytes, 13U);
  EXPECT_EQ(summary->manifest_path, out("channels/live.json"));
  // The request has no signing key, so the summary carries no public key.
  EXPECT_FALSE(summary->public_key);
}

TEST_F(Release, DocumentIsThePrettyEnvelopeWithoutSignatureWhenUnsigned) {
  put(source("readme.txt"), "hello");

  ASSERT_TRUE(publish(request()));

  // The unsigned document is the manifest wrapped under "manifest", with two-space indentation,
  // members in a fixed order and a trailing newline.
  EXPECT_EQ(read_file(out("channels/live.json")),
            "{\n"
            "  \"manifest\": {\n"
            "    \"schema\": 1,\n"
            "    \"app_id\": \"demo\",\n"
            "    \"channel\": \"live\",\n"
            "    \"version\": \"1.0.0\",\n"
            "    \"created_unix\": 1700000000,\n"
            "    \"files\": {\n"
            "      \"readme.txt\": {\n"
            "        \"size\": 5,\n"
            "        \"sha256\": "
            "\"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\",\n"
            "        \"executable\": false\n"
            "      }\n"
            "    }\n"
            "  }\n"
            "}\n");
}

// An existing but empty source is not an error: it gives a manifest with no files and an empty
// blob store.
TEST_F(Release, EmptySourceGivesAManifestWithoutFiles) {
  std::filesystem::create_directories(source(""));

  const auto summary = publish(request());
  ASSERT_TRUE(summary) << summary.error().message();

  EXPECT_EQ(read_file(out("channels/live.json")), manifest_document(manifest({}), std::nullopt));
  EXPECT_EQ(blob_names(out("")), std::vector<std::string>{});
}

// The second release adds "new" (3 bytes) and "added" (5 bytes): two blobs, 8 bytes. The unchanged
// blob keeps its inode, which shows it was not rewritten.
TEST_F(Release, SecondReleaseWritesOnlyContentsItHasNotSeen) {
  put(source("same.txt"), "unchanged");
  put(source("changed.txt"), "old");
  ASSERT_TRUE(publish(request()));
  const ino_t kept_inode = inode_of(out("blobs/" + sha256_hex("unchanged")));
  const ino_t old_inode = inode_of(out("blobs/" + sha256_hex("old")));

  put(source("changed.txt"), "new");
  put(source("added/file.txt"), "added");
  ReleaseRequest second = request();
  second.version = "1.1.0";
  const auto summary = publish(second);
  ASSERT_TRUE(summary) << summary.error().message();

  EXPECT_EQ(summary->new_blobs, 2U);
  EXPECT_EQ(summary->new_bytes, 8U);
  EXPECT_EQ(inode_of(out("blobs/" + sha256_hex("unchanged"))), kept_inode);
  // The old content stays for installs that have not moved on yet.
  EXPECT_EQ(inode_of(out("blobs/" + sha256_hex("old"))), old_inode);
  std::vector<std::string> digests = {sha256_hex("unchanged"), sha256_hex("old"), sha256_hex("new"),
                                      sha256_hex("added")};
  std::ranges::sort(digests);
  EXPECT_EQ(blob_names(out("")), digests);
  Manifest expected = manifest({{"added/file.txt", {5, sha256_hex("added"), false}},
                                {"changed.txt", {3, sha256_hex("new"), false}},
                                {"same.txt", {9, sha256_hex("unchanged"), false}}});
  expected.version = "1.1.0";
  EXPECT_EQ(read_file(out("channels/live.json")), manifest_document(expected, std::nullopt));
}

// A blob whose length differs from the file's size is written again and counted as one new blob.
TEST_F(Release, BlobOfTheWrongLengthIsReplaced) {
  put(source("a.txt"), "hello");
  put(out("blobs/" + sha256_hex("hello")), "hel");

  const auto summary = publish(request());
  ASSERT_TRUE(summary) << summary.error().message();

  EXPECT_EQ(summary->new_blobs, 1U);
  EXPECT_EQ(read_file(out("blobs/" + sha256_hex("hello"))), "hello");
}

// Whatever lies under a name a blob's temporary once had (a link out of OUT,
// a second name of an outside file, a directory) is never written through nor
// in the way, for a file held in memory and for one copied in pieces.
TEST_F(Release, NamesPlantedInTheBlobStoreAreNeitherWrittenThroughNorInTheWay) {
  // Both contents are checked under every plant: one short, and one of 4 MiB plus one byte.
  const std::string small = "small contents";
  const std::string large(4 * 1024 * 1024 + 1, 'L');
  struct Plant {
    std::string_view name;
    std::function<void(const std::filesystem::path& at, const std::filesystem::path& outside)>
        plant;
  };
  const std::vector<Plant> plants = {
      {"symbolic link to a file outside",
       [](const auto& at, const auto& outside) {
         put(outside, "precious");
         std::filesystem::create_symlink(outside, at);
       }},
      {"hard link to a file outside",
       [](const auto& at, const auto& outside) {
         put(outside, "precious");
         std::filesystem::create_hard_link(outside, at);
       }},
      {"symbolic link to a missing file outside",
       [](const auto& at, const auto& outside) { std::filesystem::create_symlink(outside, at); }},
      {"directory", [](const auto& at, const auto&) { std::filesystem::create_directories(at); }},
  };
  // Each plant gets a fresh directory, so one plant cannot affect the next.
  for (const Plant& plant : plants) {
    SCOPED_TRACE(plant.name);
    const TempDir dir;
    ReleaseRequest attempt = request();
    attempt.source = dir / "source";
    attempt.out = dir / "out";
    put(attempt.source / "small.txt", small);
    put(attempt.source / "large.bin", large);
    std::filesystem::create_directories(attempt.out / "blobs");
    std::map<std::filesystem::path, bool> outside;
    for (const std::string& contents : {small, large}) {
      const std::string digest = sha256_hex(contents);
      const std::filesystem::path target = dir / ("outside-" + digest);
      // Each plant sits at the blob's digest name plus ".tmp" inside OUT/blobs.
      plant.plant(attempt.out / "blobs" / (digest + ".tmp"), target);
      // Records whether the outside target exists after planting. The link to a missing file and
      // the directory plant leave it absent, and it must stay absent.
      outside[target] = std::filesystem::exists(target);
    }

    const auto summary = publish_release(attempt, [](const WorkProgress&) {});

    ASSERT_TRUE(summary) << summary.error().message();
    for (const std::string& contents : {small, large}) {
      const std::filesystem::path blob = attempt.out / "blobs" / sha256_hex(contents);
      // symlink_status does not follow links, so a blob left as a link fails here even if reading
      // through it gave the right contents.
      EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(blob)));
      // Not EXPECT_EQ: a failure would print megabytes.
      EXPECT_TRUE(read_file(blob) == contents) << blob;
    }
    // An outside target must be neither created nor changed.
    for (const auto& [target, existed] : outside) {
      EXPECT_EQ(std::filesystem::exists(target), existed) << target;
      if (existed) {
        EXPECT_EQ(read_file(target), "precious") << target;
      }
    }
  }
}

// a.txt and b.txt share contents, yet each file still gets its own report, three in all. The
// totals are 4 + 4 + 5 = 13 bytes.
TEST_F(Release, ReportsProgressOfEveryFileUpToTheTotals) {
  put(source("a.txt"), "same");
  put(source("b.txt"), "same");
  put(source("c.txt"), "other");

  ASSERT_TRUE(publish(request()));

  ASSERT_EQ(m_progress.size(), 3U);
  const auto as_tuple = [](const WorkProgress& p) {
    return std::tuple(p.items_done, p.items_total, p.bytes_done, p.bytes_total);
  };
  // Files may finish in any order; the counts only rise.
  EXPECT_EQ(m_progress[0].items_done, 1U);
  EXPECT_EQ(m_progress[1].items_done, 2U);
  EXPECT_LT(m_progress[0].bytes_done, m_progress[1].bytes_done);
  EXPECT_EQ(as_tuple(m_progress[2]), std::tuple(3U, 3U, 13U, 13U));
}

// 0700 makes bin/run executable. The key is generated, written to signing.pem, and then named in
// the request.
TEST_F(Release, SignedManifestVerifiesWithTheSignersPublicKey) {
  put(source("readme.txt"), "hello");
  put(source("bin/run"), "#!/bin/sh\n", 0700);
  const auto key = SigningKey::generate();
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->write_new_file(m_dir / "signing.pem"));
  ReleaseRequest signed_request = request();
  signed_request.signing_key = m_dir / "signing.pem";

  const auto summary = publish(signed_request);
  ASSERT_TRUE(summary) << summary.error().message();

  const Manifest expected = manifest({{"bin/run", {10, sha256_hex("#!/bin/sh\n"), true}},
                                      {"readme.txt", {5, sha256_hex("hello"), false}}});
  const std::string document = read_file(out("channels/live.json"));
  // The signature value is read from the written document. The rest of the document must equal
  // manifest_document built from the expected manifest and that signature.
  const ManifestSignature signature{.algorithm = "ed25519",
                                    .public_key = key->public_key(),
                                    .signature = signature_text(document)};
  EXPECT_EQ(document, manifest_document(expected, signature));
  EXPECT_EQ(summary->public_key, key->public_key());
  EXPECT_TRUE(verify_manifest_signature(expected, signature, key->public_key()));

  // Flipping one executable flag must make the same signature fail with the fixed message.
  Manifest tampered = expected;
  tampered.files.at("readme.txt").executable = true;
  const auto refused = verify_manifest_signature(tampered, signature, key->public_key());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "manifest signature verification failed");
}

// The second release can find the damaged blob only by its digest, and it rewrites it. The blob is
// listed as repaired and counted as the one new blob of 5 bytes, while the intact "world" blob
// keeps its inode.
TEST_F(Release, ReusedBlobIsHashedAndADamagedOneWrittenAgain) {
  put(source("a.txt"), "hello");
  put(source("b.txt"), "world");
  ASSERT_TRUE(publish(request()));
  // Same name, same length, other bytes: only its digest can tell.
  put(out("blobs/" + sha256_hex("hello")), "HELLO");
  const ino_t intact_inode = inode_of(out("blobs/" + sha256_hex("world")));
  ReleaseRequest second = request();
  second.version = "1.0.1";

  const auto summary = publish(second);

  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->repaired_blobs, std::vector<std::string>{sha256_hex("hello")});
  EXPECT_EQ(std::tuple(summary->new_blobs, summary->new_bytes), std::tuple(1U, 5U));
  EXPECT_EQ(read_file(out("blobs/" + sha256_hex("hello"))), "hello");
  EXPECT_EQ(inode_of(out("blobs/" + sha256_hex("world"))), intact_inode);
}

// A slash in the version is escaped as %2F in the history file name. The first channel document
// remains as its history entry, and the new entry equals the document the channel now serves.
TEST_F(Release, EveryReleaseStaysInTheChannelsHistory) {
  put(source("a.txt"), "one");
  ASSERT_TRUE(publish(request()));
  const std::string first = read_file(out("channels/live.json"));
  put(source("a.txt"), "two");
  ReleaseRequest second = request();
  second.version = "1.10/beta";

  const auto summary = publish(second);

  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->history_path, out("releases/live/1.10%2Fbeta.json"));
  EXPECT_EQ(read_file(out("releases/live/1.0.0.json")), first);
  EXPECT_EQ(read_file(out("releases/live/1.10%2Fbeta.json")), read_file(out("channels/live.json")));
  EXPECT_NE(first, read_file(out("channels/live.json")));
}

// The first release comes from another source directory; then the stored "hello" blob is damaged.
// The dry run must count 2 files (.git skipped) and 2 new blobs of 5 + 3 = 8 bytes, the repaired
// one included. It must also report the repair, the passed-over guard and the skipped .git/, while
// leaving the whole directory unchanged.
TEST_F(Release, DryRunReportsEverythingAndWritesNothing) {
  put(source("a.txt"), "hello");
  put(source("b.txt"), "new");
  put(source(".git/config"), "x");
  {
    ReleaseRequest first = request();
    first.source = m_dir / "first";
    put(first.source / "a.txt", "hello");
    ASSERT_TRUE(publish(first));
  }
  put(out("blobs/" + sha256_hex("hello")), "HELLO");
  const auto before = snapshot(m_dir.path());
  ReleaseRequest rehearsal = request();
  rehearsal.version = "0.1";
  rehearsal.overrides = {Guard::version_not_newer};
  rehearsal.dry_run = true;

  const auto summary = publish(rehearsal);

  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(snapshot(m_dir.path()), before);
  EXPECT_TRUE(summary->dry_run);
  EXPECT_EQ(std::tuple(summary->files, summary->new_blobs, summary->new_bytes),
            std::tuple(2U, 2U, 8U));
  EXPECT_EQ(summary->repaired_blobs, std::vector<std::string>{sha256_hex("hello")});
  EXPECT_EQ(
      summary->warnings,
      std::vector<std::string>{
          "version '0.1' is not newer than '1.0.0', the version channel 'live' serves (0 "
          "comes before 1: numbers compare as numbers) (passed over with --allow-not-newer)"});
  ASSERT_EQ(summary->skipped.size(), 1U);
  EXPECT_EQ(summary->skipped[0].key, ".git/");
}

// A skipped directory is named once, with a trailing slash, and not followed into; the keys come
// out sorted. ombrel-patcher is skipped even inside tools/, and only keep.txt is published.
TEST_F(Release, NamesEverySkippedPathWithItsReason) {
  put(source("keep.txt"), "k");
  put(source(".git/config"), "x");
  put(source("node_modules/m/i.js"), "x");
  put(source("tools/ombrel-patcher"), "x");
  put(source("profiles/p/keys.cfg"), "x");
  put(source("characterlist_a.txt"), "x");
  put(source("maps/x.bin.part"), "x");

  const auto summary = publish(request());

  ASSERT_TRUE(summary) << summary.error().message();
  std::vector<std::pair<std::string, std::string>> skipped;
  for (const SkippedPath& path : summary->skipped) {
    skipped.emplace_back(path.key, path.reason);
  }
  const std::string tooling =
      "development leftover or tool state, which installs keep for themselves";
  const std::string player = "file the player's client owns";
  EXPECT_EQ(skipped, (std::vector<std::pair<std::string, std::string>>{
                         {".git/", tooling},
                         {"characterlist_a.txt", player},
                         {"maps/x.bin.part", "part file of an interrupted download"},
                         {"node_modules/", tooling},
                         {"profiles/", player},
                         {"tools/ombrel-patcher",
                          "launcher or bootstrap program, which installs keep for themselves"},
                     }));
  EXPECT_EQ(summary->files, 1U);
}

// Each case publishes a first release (signed, app "demo", version 1.0.0),
// then tries a second that the channel must not take without the one
// override of the guard it trips: every other override leaves it refused.
TEST_F(Release, EachChannelGuardRefusesUnlessItsOwnOverrideIsGiven) {
  // other_key serves the key-change case; every first release is signed with key.
  const auto key = SigningKey::generate();
  const auto other_key = SigningKey::generate();
  ASSERT_TRUE(key && other_key);
  ASSERT_TRUE(key->write_new_file(m_dir / "signing.pem"));
  ASSERT_TRUE(other_key->write_new_file(m_dir / "other.pem"));
  struct Case {
    std::string_view name;
    std::function<void(ReleaseRequest&)> adjust;
    Guard guard;
    std::string_view option;
    std::string problem;
    // What still refuses the release once its guard is passed over.
    std::string history_refusal = {};
  };
  const std::vector<Case> cases = {
      {"unsigned over signed", [](ReleaseRequest& r) { r.signing_key.reset(); },
       Guard::unsigned_over_signed, "--allow-unsigned",
       "channel 'live' is signed and this release is not: patchers that trust its key would "
       "refuse every update"},
      {"other app id", [](ReleaseRequest& r) { r.app_id = "other"; }, Guard::app_id_change,
       "--allow-app-id-change", "channel 'live' belongs to app id 'demo', not 'other'"},
      {"same version", [](ReleaseRequest& r) { r.version = "1.0"; }, Guard::version_not_newer,
       "--allow-not-newer",
       "version '1.0' is not newer than '1.0.0', the version channel 'live' serves ('1.0' and "
       "'1.0.0' are the same version: a leading v, leading zeros and trailing zero parts do not "
       "count)",
       " already holds release '1.0.0', the same version as '1.0' in the version order; a "
       "history entry is never overwritten (publish it under a new version)"},
      {"older version", [](ReleaseRequest& r) { r.version = "0.9.10"; }, Guard::version_not_newer,
       "--allow-not-newer",
       "version '0.9.10' is not newer than '1.0.0', the version channel 'live' serves (0 comes "
       "before 1: numbers compare as numbers)"},
      {"empty version", [](ReleaseRequest& r) { r.version = ""; }, Guard::version_not_newer,
       "--allow-not-newer", "the release version is empty"},
      {"other signing key", [this](ReleaseRequest& r) { r.signing_key = m_dir / "other.pem"; },
       Guard::key_change, "--rotate-key",
       "channel 'live' is signed by public key " + key->public_key() + " and this release by " +
           other_key->public_key() +
           ": a patcher trusts exactly one key, so every client given the old one would refuse "
           "every update until it is given the new one"},
      {"new unsigned channel beside a signed one",
       [](ReleaseRequest& r) {
         r.channel = "lvie";
         r.signing_key.reset();
       },
       Guard::new_unsigned_channel, "--allow-new-unsigned-channel",
       "channel 'lvie' is new and would be unsigned while other channels in OUT are signed "
       "(live): patchers that trust a key would refuse it"},
  };
  // All five guards. Each case is given every guard but its own, to show that no other override
  // lets its release through.
  const std::vector<Guard> all_guards = {Guard::version_not_newer, Guard::unsigned_over_signed,
                                         Guard::app_id_change, Guard::key_change,
                                         Guard::new_unsigned_channel};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // override_option gives the command-line flag that passes over a guard.
    EXPECT_EQ(override_option(c.guard), c.option);
    const TempDir dir;
    ReleaseRequest attempt = request();
    attempt.source = dir / "source";
    attempt.out = dir / "out";
    attempt.signing_key = m_dir / "signing.pem";
    put(attempt.source / "a.txt", "a");
    ASSERT_TRUE(publish_release(attempt, [](const WorkProgress&) {}));
    attempt.version = "1.1.0";
    // adjust runs after the version is set to 1.1.0, so the version cases can replace it.
    c.adjust(attempt);
    put(attempt.source / "a.txt", "changed");
    const auto before = snapshot(dir.path());
    for (const Guard other : all_guards) {
      if (other != c.guard) {
        attempt.overrides.insert(other);
      }
    }

    // The refusal must come before anything is written, which the snapshot comparison below
    // checks.
    const auto refused = publish_release(attempt, [](const WorkProgress&) {});

    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "refused: " + c.problem + " (" + std::string(c.option) + " publishes it anyway)");
    EXPECT_EQ(snapshot(dir.path()), before);

    // Now only the case's own override is given. The release then goes through with its problem
    // turned into a warning, except the same-version case: there the history refuses, because 1.0
    // names the existing 1.0.0 entry.
    attempt.overrides = {c.guard};
    const auto passed = publish_release(attempt, [](const WorkProgress&) {});
    // history_refusal is set only where the history, not a guard, still stops the release.
    if (!c.history_refusal.empty()) {
      ASSERT_FALSE(passed);
      EXPECT_EQ(passed.error().message(),
                (attempt.out / "releases/live/1.0.0.json").native() + c.history_refusal);
      EXPECT_EQ(snapshot(dir.path()), before);
      continue;
    }
    ASSERT_TRUE(passed) << passed.error().message();
    EXPECT_EQ(passed->warnings, std::vector<std::string>{c.problem + " (passed over with " +
                                                         std::string(c.option) + ")"});
    // The new-unsigned-channel case publishes to channels/lvie.json, so the file name is taken
    // from the request's channel.
    const std::string document = read_file(attempt.out / "channels" / (attempt.channel + ".json"));
    // The served document is parsed back, and a.txt must carry the digest of the new contents, so
    // the release really took effect.
    const auto served = manifest_envelope_from_slice(std::as_bytes(std::span(document)));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->manifest.files.at("a.txt").sha256, sha256_hex("changed"));
  }
}

// Problems of several guards are all named, each with its own override.
TEST_F(Release, EveryGuardTrippedAtOnceIsNamedWithItsOverride) {
  const auto key = SigningKey::generate();
  ASSERT_TRUE(key && key->write_new_file(m_dir / "signing.pem"));
  put(source("a.txt"), "a");
  ReleaseRequest attempt = request();
  attempt.signing_key = m_dir / "signing.pem";
  ASSERT_TRUE(publish(attempt));
  // The version stays 1.0.0, the key is dropped and the app id changes, so three guards trip. The
  // message names each with its own flag, joined by semicolons.
  attempt.signing_key.reset();
  attempt.app_id = "other";

  const auto refused = publish(attempt);

  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "refused: channel 'live' is signed and this release is not: patchers that trust its "
            "key would refuse every update (--allow-unsigned publishes it anyway); channel 'live' "
            "belongs to app id 'demo', not 'other' (--allow-app-id-change publishes it anyway); "
            "version '1.0.0' is not newer than '1.0.0', the version channel 'live' serves (they "
            "are the same version) (--allow-not-newer publishes it anyway)");
}

// Only the first release of a channel is announced; a new channel signed, or
// unsigned where no other channel is signed, needs no override.
TEST_F(Release, ANewChannelIsAnnouncedAndNeedsNoOverrideWhenNothingIsSignedOrItIsSigned) {
  // After two releases on unsigned live, beta is unsigned next to an unsigned channel, so no guard
  // trips and no warning is given. signed-too is signed next to a signed channel, so it needs no
  // override either.
  const auto key = SigningKey::generate();
  ASSERT_TRUE(key && key->write_new_file(m_dir / "signing.pem"));
  put(source("a.txt"), "a");
  ReleaseRequest attempt = request();
  const auto first = publish(attempt);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->new_channel);
  attempt.version = "1.1";
  const auto second = publish(attempt);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(second->new_channel);
  attempt.channel = "beta";
  const auto unsigned_beside_unsigned = publish(attempt);
  ASSERT_TRUE(unsigned_beside_unsigned) << unsigned_beside_unsigned.error().message();
  EXPECT_TRUE(unsigned_beside_unsigned->new_channel);
  EXPECT_EQ(unsigned_beside_unsigned->warnings, std::vector<std::string>{});
  attempt.channel = "signed";
  attempt.signing_key = m_dir / "signing.pem";
  ASSERT_TRUE(publish(attempt));
  attempt.channel = "signed-too";
  const auto signed_beside_signed = publish(attempt);
  ASSERT_TRUE(signed_beside_signed) << signed_beside_signed.error().message();
  EXPECT_TRUE(signed_beside_signed->new_channel);
}

// Two builds must never share a label: past the version guard, a release of
// a version the history holds is refused unless it is that very release,
// whether it differs in its time (found before anything is written) or only
// in its files (found once they are hashed).
TEST_F(Release, AHistoryEntryIsNeverOverwrittenWithOtherContents) {
  put(source("a.txt"), "first");
  ReleaseRequest attempt = request();
  attempt.version = "1.4";
  // 1.4 is published, then 1.5 becomes what the channel serves. 1.4 is then retried with the
  // version guard passed over, so only the history can refuse it.
  ASSERT_TRUE(publish(attempt));
  const std::string first = read_file(out("releases/live/1.4.json"));
  put(source("a.txt"), "second");
  attempt.version = "1.5";
  ASSERT_TRUE(publish(attempt));
  const std::string served = read_file(out("channels/live.json"));
  attempt.version = "1.4";
  attempt.overrides = {Guard::version_not_newer};
  const std::string refusal = out("releases/live/1.4.json").native() +
                              " already holds another release of version '1.4'; a history "
                              "entry is never overwritten (publish it under a new version)";
  struct Case {
    std::string_view name;
    std::uint64_t created_unix;
  };
  // The first case differs only in time. The second keeps the time, but the source now holds
  // "second". Both are refused, and neither the history entry nor the channel changes.
  for (const Case& c : {Case{"another time", k_created + 1}, Case{"other files", k_created}}) {
    SCOPED_TRACE(c.name);
    attempt.created_unix = c.created_unix;

    const auto refused = publish(attempt);

    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), refusal);
    EXPECT_EQ(read_file(out("releases/live/1.4.json")), first);
    EXPECT_EQ(read_file(out("channels/live.json")), served);
  }

  // The last case left created_unix at k_created, so restoring the first contents recreates that
  // very release. It is accepted, the history entry is untouched, and the channel serves the 1.4
  // document again.
  put(source("a.txt"), "first");
  const auto same = publish(attempt);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(read_file(out("releases/live/1.4.json")), first);
  EXPECT_EQ(read_file(out("channels/live.json")), first);
}

// Labels the version order takes for one version name one entry: a rollback
// past 1.4 must not let a second build in as 1.4.0 or v1.4.
TEST_F(Release, ALabelOfTheSameVersionIsTheSameHistoryEntry) {
  put(source("a.txt"), "first");
  ReleaseRequest attempt = request();
  attempt.version = "1.4";
  ASSERT_TRUE(publish(attempt));
  put(source("a.txt"), "second");
  attempt.overrides = {Guard::version_not_newer};
  // Each label is another spelling of 1.4: a trailing zero part, a leading v, a leading zero. Each
  // finds the 1.4 entry, and no file under the new label is created.
  for (const std::string_view label : {"1.4.0", "v1.4", "01.4"}) {
    SCOPED_TRACE(label);
    attempt.version = std::string(label);

    const auto refused = publish(attempt);

    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              out("releases/live/1.4.json").native() +
                  " already holds release '1.4', the same "
                  "version as '" +
                  std::string(label) +
                  "' in the version order; a history entry is never overwritten (publish it "
                  "under a new version)");
    EXPECT_FALSE(std::filesystem::exists(out("releases/live/" + std::string(label) + ".json")));
  }
}

// With case_sensitive_only both names are published as two files, and the clash becomes a warning
// instead of a refusal.
TEST_F(Release, CaseSensitiveOnlyPublishesClashesWithAWarningEach) {
  put(source("FAQ.html"), "upper");
  put(source("faq.html"), "lower");
  ReleaseRequest attempt = request();
  attempt.case_sensitive_only = true;

  const auto summary = publish(attempt);

  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->files, 2U);
  EXPECT_EQ(summary->warnings,
            std::vector<std::string>{source("FAQ.html").native() + " and " +
                                     source("faq.html").native() +
                                     " differ only in letter case; a case-insensitive file "
                                     "system would take them for one"});
}

// Each case starts from a source tree that would publish, with OUT holding an
// earlier release; the refusal must leave OUT, and everything else, exactly as
// it was.
struct Refusal {
  std::string_view name;
  // arrange receives the source directory and changes files in it; adjust changes the request.
  std::function<void(const std::filesystem::path& source)> arrange;
  std::function<void(ReleaseRequest&)> adjust;
  // "{dir}", "{source}" and "{out}" stand for the test's directory, the source
  // and OUT.
  std::string message;
};

// Replaces every occurrence of each placeholder with its path; {dir} is the source's parent. Each
// next search starts after the inserted value, so a path that contains a placeholder is not
// expanded again.
std::string expand(std::string_view text, const ReleaseRequest& request) {
  std::string out(text);
  for (const auto& [placeholder, value] :
       {std::pair<std::string, std::string>{"{dir}", request.source.parent_path().native()},
        std::pair<std::string, std::string>{"{source}", request.source.native()},
        std::pair<std::string, std::string>{"{out}", request.out.native()}}) {
    for (std::size_t at = out.find(placeholder); at != std::string::npos;
         at = out.find(placeholder, at + value.size())) {
      out.replace(at, placeholder.size(), value);
    }
  }
  return out;
}

// Each case starts from readme.txt and sub/readme.txt already released as 1.0.0. The version is
// set to 1.1.0 and the case applied; the release must then fail with the expanded message and
// leave the whole directory unchanged.
TEST_F(Release, RefusesBadInputBeforeTouchingOut) {
  const auto no_change = [](ReleaseRequest&) {};
  const auto no_files = [](const std::filesystem::path&) {};
  const std::vector<Refusal> cases = {
      {"symbolic link",
       [](const auto& src) { std::filesystem::create_symlink("readme.txt", src / "sub/link"); },
       no_change, "{source}/sub/link is a symbolic link; a release holds only regular files"},
      {"fifo", [](const auto& src) { ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0644), 0); },
       no_change,
       "{source}/pipe is neither a regular file nor a directory; a release holds only "
       "regular files"},
      {"case clash", [](const auto& src) { put(src / "sub/README.TXT", "other"); }, no_change,
       "{source}/sub/README.TXT and {source}/sub/readme.txt differ only in letter case; a "
       "case-insensitive file system would take them for one\n(--case-sensitive-only publishes "
       "them anyway, for installs on case-sensitive file systems only)"},
      {"normalization clash",
       [](const auto& src) {
         // Clashing names are listed in byte order: "cafe" plus a combining accent comes before
         // the composed é, whose first byte is higher, just as "README.TXT" comes before
         // "readme.txt".
         put(src / "caf\u00e9.txt", "composed");
         put(src / "cafe\u0301.txt", "decomposed");
       },
       no_change,
       "{source}/cafe\u0301.txt and {source}/caf\u00e9.txt differ only in Unicode normalization; "
       "a file system that normalizes names would take them for one\n(--case-sensitive-only "
       "publishes them anyway, for installs on case-sensitive file systems only)"},
      {"name that is not UTF-8", [](const auto& src) { put(src / "sub/bad\xff.txt", "x"); },
       no_change, "{source}/sub/bad\uFFFD.txt has a name that is not valid UTF-8"},
      {"blank app id", no_files, [](ReleaseRequest& r) { r.app_id = " \t"; },
       "manifest app_id is empty"},
      {"channel with a slash", no_files, [](ReleaseRequest& r) { r.channel = "../live"; },
       "channel name ../live cannot name a file on a server: it must not hold spaces, control "
       "characters or any of / \\ ? # %"},
      {"channel named for the directory itself", no_files,
       [](ReleaseRequest& r) { r.channel = "."; },
       "channel name . cannot name a file on a server: . and .. stand for directories"},
      {"channel named for the parent directory", no_files,
       [](ReleaseRequest& r) { r.channel = ".."; },
       "channel name .. cannot name a file on a server: . and .. stand for directories"},
      {"out inside source", no_files, [](ReleaseRequest& r) { r.out = r.source / "sub/out"; },
       "output directory {source}/sub/out lies inside the source directory {source}"},
      {"signing key that is no key",
       [](const auto& src) { put(src.parent_path() / "not-a-key.pem", "hello", 0600); },
       [](ReleaseRequest& r) { r.signing_key = r.source.parent_path() / "not-a-key.pem"; },
       "signing key {dir}/not-a-key.pem is not an unencrypted PEM private key"},
      {"missing source", [](const auto& src) { std::filesystem::remove_all(src); }, no_change,
       "stat {source}"},
      {"every name no client can install, all at once",
       [](const auto& src) {
         // 237 bytes is the longest name accepted: the part file adds 18, so 238 would make 256,
         // over 255. All of this case's problems are reported together, one per line.
         put(src / std::string(237, 'n'), "fits");
         put(src / std::string(238, 'n'), "one byte too long");
         ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0644), 0);
         put(src / "sub/bad\xff.txt", "x");
         std::filesystem::create_symlink("readme.txt", src / "sub/link");
         std::filesystem::create_symlink("readme.txt", src / "sub/zlink");
       },
       no_change,
       "{source}/" + std::string(238, 'n') +
           " has a name of 238 bytes: the part file a patcher downloads it into adds 18 and "
           "would pass the 255 bytes a file name can hold\n"
           "{source}/pipe is neither a regular file nor a directory; a release holds only "
           "regular files\n"
           "{source}/sub/bad\uFFFD.txt has a name that is not valid UTF-8\n"
           "{source}/sub/link is a symbolic link; a release holds only regular files\n"
           "{source}/sub/zlink is a symbolic link; a release holds only regular files"},
      {"version too long for a file name", no_files,
       [](ReleaseRequest& r) { r.version = std::string(300, 'v'); },
       "release version of 300 bytes is too long: its history file name would be 305 bytes, "
       "over the 255 bytes a file name can hold"},
      {"channel too long for a file name", no_files,
       [](ReleaseRequest& r) { r.channel = std::string(251, 'c'); },
       "channel name of 251 bytes is too long: its manifest's file name would be 256 bytes, "
       "over the 255 bytes a file name can hold"},
  };
  // For the length cases, a file name is the name plus ".json". A 300-byte version gives 305
  // bytes, and a 251-byte channel gives 256.
  for (const Refusal& refusal : cases) {
    SCOPED_TRACE(refusal.name);
    const TempDir dir;
    ReleaseRequest attempt = request();
    attempt.source = dir / "source";
    attempt.out = dir / "out";
    put(attempt.source / "readme.txt", "hello");
    put(attempt.source / "sub/readme.txt", "hello again");
    ASSERT_TRUE(publish_release(attempt, [](const WorkProgress&) {}));
    attempt.version = "1.1.0";
    refusal.arrange(attempt.source);
    refusal.adjust(attempt);
    // The snapshot is taken after arranging, so only what publish_release itself does is compared.
    const auto before = snapshot(dir.path());

    const auto refused = publish_release(attempt, [](const WorkProgress&) {});

    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), expand(refusal.message, attempt));
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

// Promote checks the channel it is given with the same rule, before any
// manifest validates the name.
TEST(ChannelName, EmptyNameIsRefused) {
  // An empty name gets its own message, apart from the file-name rules checked above.
  const Status checked = check_channel_name("");
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(), "channel name is empty");
}

// release_time takes the SOURCE_DATE_EPOCH value, if any, and the current time. When the variable
// is unset, the clock's whole seconds are used and the 999 ms are dropped. When it is set, the
// value wins, from 0 up to the largest 64-bit count.
TEST(ReleaseTime, SourceDateEpochWinsOverTheClock) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1800000000)) +
                   std::chrono::milliseconds(999);
  struct Case {
    std::optional<std::string_view> variable;
    std::uint64_t expected;
  };
  for (const Case& c : std::vector<Case>{{std::nullopt, 1800000000},
                                         {"1700000000", 1700000000},
                                         {"0", 0},
                                         {"18446744073709551615", 18446744073709551615U}}) {
    // value_or gives the trace a name for the unset case.
    SCOPED_TRACE(c.variable.value_or("unset"));
    const auto time = release_time(c.variable, now);
    ASSERT_TRUE(time) << time.error().message();
    EXPECT_EQ(*time, c.expected);
  }
}

// Only bare decimal digits within 64 bits are accepted. No whitespace, sign, fraction, exponent or
// empty value passes, and 18446744073709551616 is one past the 64-bit maximum.
TEST(ReleaseTime, RefusesAMalformedSourceDateEpoch) {
  for (const std::string_view value :
       {"", " 1", "1 ", "12abc", "-1", "+1", "1.5", "1e9", "18446744073709551616"}) {
    SCOPED_TRACE(value);
    const auto time = release_time(value, std::chrono::system_clock::now());
    ASSERT_FALSE(time);
    EXPECT_EQ(time.error().message(), "invalid SOURCE_DATE_EPOCH " + std::string(value) +
                                          ": expected whole seconds since the Unix epoch");
  }
}

// summary_text prints skipped paths, repairs, warnings and the new-channel note first. Then come
// the release line (reworded when nothing was written), the history path, the counts with singular
// or plural units, and last the signing state.
TEST(ReleaseText, SummaryNamesWhatWasSkippedRepairedAndForcedThenTheCountsAndTheKey) {
  const ReleaseRequest request{.source = "src",
                               .out = "out",
                               .app_id = "demo",
                               .channel = "live",
                               .version = "2.0",
                               .signing_key = {},
                               .created_unix = 0,
                               .overrides = {},
                               .dry_run = false,
                               .case_sensitive_only = false};
  ReleaseSummary summary{.manifest_path = "out/channels/live.json",
                         .history_path = "out/releases/live/2.0.json",
                         .files = 3,
                         .bytes = 1,
                         .new_blobs = 1,
                         .new_bytes = 0,
                         .public_key = std::nullopt,
                         .skipped = {},
                         .repaired_blobs = {},
                         .warnings = {},
                         .new_channel = false,
                         .dry_run = false};
  // The counts read "1 byte", "1 new blob" and "0 bytes", so the unit follows the number. The
  // unsigned line warns about patchers with a trusted key.
  EXPECT_EQ(summary_text(request, summary),
            "released 'live' version '2.0' to out/channels/live.json\n"
            "history: out/releases/live/2.0.json\n"
            "3 files (1 byte), 1 new blob (0 bytes)\n"
            "unsigned: a patcher given a trusted public key will refuse it\n");
  // Once a public key is set, the last line names it instead of the unsigned warning.
  summary.public_key = "0+6h46InrpFpdkMGhf5G/+ad+VjBrXcG4DDdEul97B4=";
  summary.skipped = {{".git/", "why"}, {"a.part", "because"}};
  summary.repaired_blobs = {"ab12"};
  summary.warnings = {"careful"};
  summary.new_channel = true;
  summary.dry_run = true;
  EXPECT_EQ(summary_text(request, summary),
            "skipped  .git/: why\n"
            "skipped  a.part: because\n"
            "repair   blobs/ab12: its contents did not match its name\n"
            "warning: careful\n"
            "new channel 'live': nothing was published to it before\n"
            "dry run, nothing written: would release 'live' version '2.0' to "
            "out/channels/live.json\n"
            "history: out/releases/live/2.0.json\n"
            "3 files (1 byte), 1 new blob (0 bytes)\n"
            "signed by public key 0+6h46InrpFpdkMGhf5G/+ad+VjBrXcG4DDdEul97B4=\n");
}

} // namespace
} // namespace ombrel::publish
