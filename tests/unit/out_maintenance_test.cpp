/*
 * Tests for the publisher's maintenance commands over an output tree (OUT) filled by real
 * releases: verify, garbage collection, promote, rollback, repair, list and diff in text and JSON,
 * and the progress each reports. The Out fixture makes one signing key, publishes releases into a
 * temporary OUT through publish_release, and reads back a channel's served manifest, checking its
 * signature on each read, so tests can take blob digests from what a channel serves. Tests then
 * damage or edit OUT directly on disk and compare exact problem lists, removed paths or refusal
 * messages, including the override flag each refusal names.
 */
#include "temp_dir.hpp"

#include <ombrel/core/signing.hpp>
#include <ombrel/publisher/catalog.hpp>
#include <ombrel/publisher/channel_guard.hpp>
#include <ombrel/publisher/collect_garbage.hpp>
#include <ombrel/publisher/release.hpp>
#include <ombrel/publisher/release_store.hpp>
#include <ombrel/publisher/repair.hpp>
#include <ombrel/publisher/republish.hpp>
#include <ombrel/publisher/signing_key.hpp>
#include <ombrel/publisher/verify.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace ombrel::publish {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// OUT with releases made by publish_release, for the commands that look
// after it.
class Out : public ::testing::Test {
protected:
  // Generates the key and writes it to signing.pem. Every signed release reads the key back from
  // that file, and m_public_key is what verify and the check in served() compare against.
  Out() {
    const auto key = SigningKey::generate();
    EXPECT_TRUE(key && key->write_new_file(m_dir / "signing.pem"));
    m_public_key = key->public_key();
  }

  // Publishes `files` as `version` of `channel`, signed.
  void release(const std::string& channel, const std::string& version,
               const std::map<std::string, std::string>& files, std::uint64_t now_unix = 0) {
    // Each channel and version gets its own source directory, so releases never share or inherit
    // files.
    const std::filesystem::path source = m_dir / ("source-" + channel + "-" + version);
    for (const auto& [key, contents] : files) {
      std::filesystem::create_directories((source / key).parent_path());
      write_file(source / key, contents);
    }
    // This is needed when files is empty, because then no loop pass has created the directory.
    std::filesystem::create_directories(source);
    // created_unix is fixed so that a manifest depends only on its files. now_unix is passed
    // through so the grace-period test can set when a channel document was replaced.
    const auto summary = publish_release(ReleaseRequest{.source = source,
                                                        .out = out(),
                                                        .app_id = "demo",
                                                        .channel = channel,
                                                        .version = version,
                                                        .signing_key = m_dir / "signing.pem",
                                                        .created_unix = 1700000000,
                                                        .overrides = {},
                                                        .dry_run = false,
                                                        .case_sensitive_only = false,
                                                        .now_unix = now_unix},
                                         [](const WorkProgress&) {});
    ASSERT_TRUE(summary) << summary.error().message();
  }

  // Paths inside OUT; with no argument this is OUT itself.
  [[nodiscard]] std::filesystem::path out(std::string_view relative = {}) const {
    return m_dir / "out" / relative;
  }

  // Sorted names directly under OUT/blobs, temporary and unrelated files included, so tests can
  // compare what removal left.
  [[nodiscard]] std::vector<std::string> blob_names() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(out("blobs"))) {
      names.push_back(entry.path().filename().native());
    }
    std::ranges::sort(names);
    return names;
  }

  // Reads the channel's served document, parses its envelope and, when it carries a signature,
  // checks that signature against the fixture's key. A failure is recorded as a test failure, but
  // an empty Manifest is still returned so the caller can go on.
  [[nodiscard]] Manifest served(const std::string& channel) const {
    const std::string document = read_file(out("channels/" + channel + ".json"));
    auto envelope = manifest_envelope_from_slice(std::as_bytes(std::span(document)));
    EXPECT_TRUE(envelope) << envelope.error().message();
    if (envelope && envelope->signature) {
      const Status verified =
          verify_manifest_signature(envelope->manifest, *envelope->signature, m_public_key);
      EXPECT_TRUE(verified) << verified.error().message();
    }
    return envelope ? envelope->manifest : Manifest{};
  }

  // The SHA-256 recorded for a file, which is also its blob's file name under OUT/blobs. at()
  // throws if the key is absent, and the test then fails.
  [[nodiscard]] std::string digest_of(const std::string& channel, const std::string& key) const {
    return served(channel).files.at(key).sha256;
  }

  // Holds signing.pem, every source tree and OUT, and is removed with the fixture.
  TempDir m_dir;
  std::string m_public_key;
};

// One release of four files gives 2 manifests (the channel document and its copy under releases),
// 4 blobs and 5+5+7+5 = 22 bytes. The damage then covers each kind of fault: a blob of the right
// length with other contents, a short blob, a removed blob, and a history manifest with an edited
// app_id, so its signature no longer matches. Both lists are sorted because only the set of
// problems is checked, not their order.
TEST_F(Out, VerifyFindsEveryProblemAPatcherWouldMeet) {
  release("live", "1.0",
          {{"a.txt", "alpha"}, {"b.txt", "bravo"}, {"c.txt", "charlie"}, {"d.txt", "delta"}});
  const std::string a = digest_of("live", "a.txt");
  const std::string b = digest_of("live", "b.txt");
  const std::string d = digest_of("live", "d.txt");
  const auto clean = verify_out({.out = out(),
                                 .channel = std::nullopt,
                                 .public_key = m_public_key,
                                 .repair_source = std::nullopt});
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->problems, std::vector<std::string>{});
  EXPECT_EQ(std::tuple(clean->manifests, clean->blobs, clean->blob_bytes), std::tuple(2U, 4U, 22U));

  write_file(out("blobs/" + a), "ALPHA");
  write_file(out("blobs/" + d), "del");
  std::filesystem::remove(out("blobs/" + b));
  std::string history = read_file(out("releases/live/1.0.json"));
  // Sixteen characters is the length of the quoted app_id pair, so the rest of the JSON stays
  // intact while signed content changes.
  history.replace(history.find("\"app_id\": \"demo\""), 16, "\"app_id\": \"dema\"");
  write_file(out("releases/live/1.0.json"), history);

  const auto report = verify_out({.out = out(),
                                  .channel = std::nullopt,
                                  .public_key = m_public_key,
                                  .repair_source = std::nullopt});

  ASSERT_TRUE(report);
  const std::string channel = out("channels/live.json").native();
  // Each blob problem is reported once, naming the channel document and the file key that refer to
  // the blob.
  const std::vector<std::string> expected = {
      out("releases/live/1.0.json").native() +
          ": manifest signature verification failed: signature error: Verification equation was "
          "not satisfied: Verification equation was not satisfied",
      out("blobs/" + a).native() +
          " holds 5 bytes, as it should, but not the contents its SHA-256 name promises (named "
          "by " +
          channel + " (a.txt))",
      out("blobs/" + d).native() + " holds 3 bytes, not the 5 its name promises (named by " +
          channel + " (d.txt))",
      out("blobs/" + b).native() + " is missing (named by " + channel + " (b.txt))",
  };
  auto problems = report->problems;
  std::ranges::sort(problems);
  auto sorted_expected = expected;
  std::ranges::sort(sorted_expected);
  EXPECT_EQ(problems, sorted_expected);
}

// Given a different public key, two problems are expected and the first is the channel document,
// refused as signed by an untrusted key. A channel with no manifest does not make verify_out fail.
// It becomes a problem that starts with the failed open.
TEST_F(Out, VerifyHoldsManifestsToTheGivenKey) {
  release("live", "1.0", {{"a.txt", "alpha"}});
  const auto other = SigningKey::generate();
  ASSERT_TRUE(other);

  const auto report = verify_out({.out = out(),
                                  .channel = "live",
                                  .public_key = other->public_key(),
                                  .repair_source = std::nullopt});

  ASSERT_TRUE(report);
  ASSERT_EQ(report->problems.size(), 2U);
  EXPECT_EQ(report->problems[0], out("channels/live.json").native() +
                                     ": manifest was signed by an untrusted public key");

  const auto unknown = verify_out(
      {.out = out(), .channel = "beta", .public_key = std::nullopt, .repair_source = std::nullopt});
  ASSERT_TRUE(unknown);
  ASSERT_FALSE(unknown->problems.empty());
  EXPECT_TRUE(unknown->problems[0].starts_with("open " + out("channels/beta.json").native()))
      << unknown->problems[0];
}

// Three live releases share same.txt, and beta adds one blob, so blobs holds three a.txt contents,
// same, beta's, the stray 'e' blob, a '.tmp' blob and README: 8 names. With no keep count, only
// the blob that no manifest names is removed. The '.tmp' files under blobs and channels go as
// leftovers, and README, whose name is not a digest, stays, so two names vanish.
TEST_F(Out, GcRemovesExactlyWhatNothingKeptNames) {
  release("live", "1.0", {{"a.txt", "old"}, {"same.txt", "same"}});
  release("live", "1.1", {{"a.txt", "middle"}, {"same.txt", "same"}});
  release("live", "1.2", {{"a.txt", "new"}, {"same.txt", "same"}});
  release("beta", "2.0", {{"b.txt", "beta only"}});
  const std::string shared_blob = served("live").files.at("same.txt").sha256;
  write_file(out("blobs/" + std::string(64, 'e')), "nobody's");
  write_file(out("blobs/" + std::string(64, 'f') + ".tmp"), "interrupted");
  write_file(out("channels/live.json.tmp"), "interrupted");
  write_file(out("blobs/README"), "not ours");
  const std::vector<std::string> all_before = blob_names();

  const auto everything_kept =
      collect_garbage({.out = out(), .keep = std::nullopt, .dry_run = false});
  ASSERT_TRUE(everything_kept) << everything_kept.error().message();
  EXPECT_EQ(everything_kept->blobs, std::vector<std::string>{"blobs/" + std::string(64, 'e')});
  EXPECT_EQ(everything_kept->leftovers,
            (std::vector<std::string>{"channels/live.json.tmp",
                                      "blobs/" + std::string(64, 'f') + ".tmp"}));
  EXPECT_EQ(blob_names().size(), all_before.size() - 2);

  // With keep = 1 and no grace, the two older live history entries are due, listed newest first.
  // Their two a.txt blobs are due as well. A dry run reports all of this but deletes nothing.
  const auto rehearsal =
      collect_garbage({.out = out(), .keep = 1, .dry_run = true, .grace_seconds = 0});
  ASSERT_TRUE(rehearsal);
  EXPECT_EQ(rehearsal->history,
            (std::vector<std::string>{"releases/live/1.1.json", "releases/live/1.0.json"}));
  EXPECT_EQ(rehearsal->blobs.size(), 2U);
  EXPECT_TRUE(std::filesystem::exists(out("releases/live/1.0.json")));

  // The real run removes exactly what the rehearsal named. The new a.txt, same.txt, beta's blob
  // and README remain: 4 names.
  const auto kept_one =
      collect_garbage({.out = out(), .keep = 1, .dry_run = false, .grace_seconds = 0});
  ASSERT_TRUE(kept_one);
  EXPECT_EQ(kept_one->history, rehearsal->history);
  EXPECT_EQ(kept_one->blobs, rehearsal->blobs);
  EXPECT_FALSE(std::filesystem::exists(out("releases/live/1.1.json")));
  EXPECT_TRUE(std::filesystem::exists(out("releases/live/1.2.json")));
  // Whatever a channel serves is complete.
  const auto report = verify_out({.out = out(),
                                  .channel = std::nullopt,
                                  .public_key = m_public_key,
                                  .repair_source = std::nullopt});
  ASSERT_TRUE(report);
  EXPECT_EQ(report->problems, std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::exists(out("blobs/" + shared_blob)));
  EXPECT_TRUE(std::filesystem::exists(out("blobs/README")));
  EXPECT_EQ(blob_names().size(), 4U);
}

// A manifest that cannot be parsed leaves the set of named blobs unknown. The run therefore fails
// with that manifest's path, and no blob is removed, not even the unnamed 'e' blob.
TEST_F(Out, GcStopsBeforeRemovingAnythingWhenAManifestCannotBeRead) {
  release("live", "1.0", {{"a.txt", "old"}});
  write_file(out("blobs/" + std::string(64, 'e')), "nobody's");
  write_file(out("releases/live/0.9.json"), "{");
  const auto before = blob_names();

  const auto refused = collect_garbage({.out = out(), .keep = std::nullopt, .dry_run = false});

  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "read manifest " + out("releases/live/0.9.json").native());
  EXPECT_EQ(blob_names(), before);
}

// A half-synced mirror: blobs, perhaps history, but nothing served.
TEST_F(Out, GcRemovesNothingWhereNoChannelManifestIsFound) {
  release("live", "1.0", {{"a.txt", "old"}});
  write_file(out("blobs/" + std::string(64, 'e')), "nobody's");
  const auto before = blob_names();
  std::filesystem::remove(out("channels/live.json"));
  const std::string message = "found no channel manifest in " + out("channels").native() +
                              ": every blob would look unused, so none is removed";
  // An empty channels directory and an absent one must refuse with the same message, leaving blobs
  // and history untouched.
  for (const bool without_directory : {false, true}) {
    SCOPED_TRACE(without_directory);
    if (without_directory) {
      std::filesystem::remove_all(out("channels"));
    }

    const auto refused = collect_garbage({.out = out(), .keep = std::nullopt, .dry_run = false});

    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), message);
    EXPECT_EQ(blob_names(), before);
    EXPECT_TRUE(std::filesystem::exists(out("releases/live/1.0.json")));
  }
}

// A client that fetched the channel's manifest a moment before it was
// replaced still finds its blobs until the grace period after the
// replacement is over, whatever the manifests' own times say.
TEST_F(Out, GcKeepsWhatAReplacedManifestNamedForTheGracePeriod) {
  // Release 1.0 is published 5000 seconds before 1.1 replaces it, so its own time is long past any
  // grace period. Only the replacement time decides.
  constexpr std::uint64_t k_replaced = 1800000000;
  constexpr std::uint64_t k_grace = 100;
  release("live", "1.0", {{"a.txt", "old"}}, k_replaced - 5000);
  const std::string old_blob = served("live").files.at("a.txt").sha256;
  release("live", "1.1", {{"a.txt", "new"}}, k_replaced);
  const auto collect = [&](std::uint64_t now) {
    return collect_garbage(
        {.out = out(), .keep = 1, .dry_run = false, .grace_seconds = k_grace, .now_unix = now});
  };

  // One second before replacement + grace, 1.0's history is removed under keep = 1, but its blob
  // stays because the replaced document is still inside its grace period.
  const auto within = collect(k_replaced + k_grace - 1);

  ASSERT_TRUE(within) << within.error().message();
  EXPECT_EQ(within->history, std::vector<std::string>{"releases/live/1.0.json"});
  EXPECT_EQ(within->blobs, std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::exists(out("blobs/" + old_blob)));

  // At exactly replacement + grace the period is over. The old blob and the single retired record
  // are removed, and that record's name starts with the replacement time.
  const auto after = collect(k_replaced + k_grace);

  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(after->blobs, std::vector<std::string>{"blobs/" + old_blob});
  ASSERT_EQ(after->retired.size(), 1U);
  EXPECT_TRUE(after->retired[0].starts_with("retired/live/" + std::to_string(k_replaced) + "-"))
      << after->retired[0];
  EXPECT_FALSE(std::filesystem::exists(out("blobs/" + old_blob)));
  EXPECT_FALSE(std::filesystem::exists(out(after->retired[0])));
}

TEST_F(Out, GcWaitsForNoRelease) {
  release("live", "1.0", {{"a.txt", "old"}});
  const auto names = [this] {
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(out())) {
      found.insert(entry.path().filename().native());
    }
    return found;
  };
  const std::set<std::string> released = names();
  // While this lock is held, collect_garbage refuses at once instead of waiting.
  const auto lock = OutLock::take(out());
  ASSERT_TRUE(lock);

  const auto refused = collect_garbage({.out = out(), .keep = std::nullopt, .dry_run = false});

  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "another ombrel-publish is changing " + out().native() +
                                           "; try again when it has finished");
  // The lock lives on OUT itself: nothing is added for a server to offer.
  EXPECT_EQ(names(), released);
  // .ombrel-publish is already among the entries a release leaves, so the lock adds no new name.
  EXPECT_EQ(released, (std::set<std::string>{".ombrel-publish", "blobs", "channels", "releases"}));
}

// Promotion signs beta's manifest again for live. The result equals beta's manifest with only the
// channel changed, and live's history copy is byte for byte the served document.
TEST_F(Out, PromoteSignsTheReleaseForItsNewChannel) {
  release("beta", "2.0", {{"a.txt", "beta"}});
  release("live", "1.0", {{"a.txt", "live"}});

  const auto promoted = promote_release({.out = out(),
                                         .from_channel = "beta",
                                         .to_channel = "live",
                                         .signing_key = m_dir / "signing.pem",
                                         .overrides = {},
                                         .dry_run = false});

  ASSERT_TRUE(promoted) << promoted.error().message();
  Manifest expected = served("beta");
  expected.channel = "live";
  EXPECT_EQ(served("live"), expected);
  EXPECT_EQ(read_file(out("releases/live/2.0.json")), read_file(out("channels/live.json")));

  // A second promotion without a key meets three guards at once: an unsigned release into a signed
  // channel, a version not newer than what live now serves, and no key to sign beta's signed
  // release for live. All refusals are joined into one message, and each names the override that
  // would pass it.
  const auto again = promote_release({.out = out(),
                                      .from_channel = "beta",
                                      .to_channel = "live",
                                      .signing_key = std::nullopt,
                                      .overrides = {},
                                      .dry_run = false});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(),
            "refused: channel 'live' is signed and this release is not: patchers that trust its "
            "key would refuse every update (--allow-unsigned publishes it anyway); version '2.0' "
            "is not newer than '2.0', the version channel 'live' serves (they are the same "
            "version) (--allow-not-newer publishes it anyway); channel 'beta' serves a signed "
            "release and --signing-key is missing to sign it for 'live' (--allow-unsigned "
            "publishes it anyway)");
}

// Rollback serves the stored history document again. With 1.0's blob removed, it refuses, naming
// the history file, the blobs directory and the file key, and live keeps serving 1.1. Because
// blobs are named by content, publishing the same contents under any channel writes the blob back.
// The channel document then becomes byte for byte the one 1.0 first served.
TEST_F(Out, RollbackServesTheEarlierDocumentAgainOnlyWithItsBlobs) {
  release("live", "1.0", {{"a.txt", "one"}});
  const std::string first = read_file(out("channels/live.json"));
  const std::string first_blob = digest_of("live", "a.txt");
  release("live", "1.1", {{"a.txt", "two"}});
  std::filesystem::remove(out("blobs/" + first_blob));
  const RollbackRequest request{
      .out = out(), .channel = "live", .version = "1.0", .overrides = {}, .dry_run = false};

  const auto refused = roll_back_release(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            out("releases/live/1.0.json").native() +
                " names blobs that are missing or damaged in " + out("blobs").native() +
                " (run verify; a release of the same files writes them again): a.txt");
  EXPECT_EQ(served("live").version, "1.1");

  // Any release of the same contents puts the blob back.
  release("other", "1", {{"x", "one"}});
  const auto rolled = roll_back_release(request);

  ASSERT_TRUE(rolled) << rolled.error().message();
  EXPECT_EQ(read_file(out("channels/live.json")), first);
  // A version absent from the history fails and names the path it looked for.
  const auto missing = roll_back_release(
      {.out = out(), .channel = "live", .version = "0.5", .overrides = {}, .dry_run = false});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "channel 'live' has no release '0.5' in its history (" +
                                           out("releases/live/0.5.json").native() + ")");
}

// After a rotation, a rollback to a release signed with the old key is a
// change of key again for every client, and needs its override as well.
TEST_F(Out, RollbackPastAKeyRotationNeedsTheRotationOverride) {
  release("live", "1.0", {{"a.txt", "one"}});
  const auto new_key = SigningKey::generate();
  ASSERT_TRUE(new_key && new_key->write_new_file(m_dir / "new.pem"));
  std::filesystem::create_directories(m_dir / "source-rotated");
  write_file(m_dir / "source-rotated/a.txt", "two");
  // Publishing 1.1 with a new key is refused until Guard::key_change is given; after that, live is
  // signed by the new key.
  ReleaseRequest rotated{.source = m_dir / "source-rotated",
                         .out = out(),
                         .app_id = "demo",
                         .channel = "live",
                         .version = "1.1",
                         .signing_key = m_dir / "new.pem",
                         .created_unix = 1700000000,
                         .overrides = {},
                         .dry_run = false,
                         .case_sensitive_only = false};
  ASSERT_FALSE(publish_release(rotated, [](const WorkProgress&) {}));
  rotated.overrides = {Guard::key_change};
  ASSERT_TRUE(publish_release(rotated, [](const WorkProgress&) {}));
  RollbackRequest request{
      .out = out(), .channel = "live", .version = "1.0", .overrides = {}, .dry_run = false};

  // Rolling back to 1.0, which the fixture's key signed, is refused with both keys named until the
  // same override is passed. The served document then equals the stored history file.
  const auto refused = roll_back_release(request);

  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "refused: channel 'live' is signed by public key " + new_key->public_key() +
                " and this release by " + m_public_key +
                ": a patcher trusts exactly one key, so every client given the old one would "
                "refuse every update until it is given the new one (--rotate-key publishes it "
                "anyway)");
  request.overrides = {Guard::key_change};
  const auto rolled = roll_back_release(request);
  ASSERT_TRUE(rolled) << rolled.error().message();
  EXPECT_EQ(read_file(out("channels/live.json")), read_file(out("releases/live/1.0.json")));
}

// The key each channel is signed with is shown, so that a change of key is
// seen even where no key is given to check against.
TEST_F(Out, ListAndVerifyShowTheKeyEachChannelIsSignedWith) {
  release("live", "1.0", {{"a.txt", "one"}});
  std::filesystem::create_directories(m_dir / "source-plain");
  // An unsigned channel can only be created with Guard::new_unsigned_channel.
  ASSERT_TRUE(publish_release(ReleaseRequest{.source = m_dir / "source-plain",
                                             .out = out(),
                                             .app_id = "demo",
                                             .channel = "plain",
                                             .version = "1",
                                             .signing_key = std::nullopt,
                                             .created_unix = 1700000000,
                                             .overrides = {Guard::new_unsigned_channel},
                                             .dry_run = false,
                                             .case_sensitive_only = false},
                              [](const WorkProgress&) {}));

  // With no public key to check against, verify still records each channel's key, or nullopt for
  // an unsigned channel. The text report begins with those lines, and list_text shows the key
  // beside the served version: 1 file of 3 bytes.
  const auto report =
      verify_out({.out = out(), .channel = std::nullopt, .public_key = {}, .repair_source = {}});

  ASSERT_TRUE(report);
  EXPECT_EQ(report->channel_keys, (std::vector<std::pair<std::string, std::optional<std::string>>>{
                                      {"live", m_public_key}, {"plain", std::nullopt}}));
  const std::string text = verify_text(*report);
  EXPECT_TRUE(text.starts_with("channel 'live': signed by public key " + m_public_key +
                               "\nchannel 'plain': unsigned\n"))
      << text;
  const auto listing = list_text(out());
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_NE(listing->find("live: app 'demo' version '1.0', 1 files, 3 bytes, signed by " +
                          m_public_key + "\n"),
            std::string::npos)
      << *listing;
}

// A damaged store is mended from the source tree alone: only the blobs found
// missing or damaged are written, and no manifest changes.
TEST_F(Out, RepairWritesAgainOnlyTheBlobsVerifyFoundUnsound) {
  release("live", "1.0", {{"a.txt", "alpha"}, {"b.txt", "bravo"}, {"c.txt", "charlie"}});
  const std::string a = digest_of("live", "a.txt");
  const std::string b = digest_of("live", "b.txt");
  const std::string c = digest_of("live", "c.txt");
  write_file(out("blobs/" + a), "ALPHA");
  std::filesystem::remove(out("blobs/" + b));
  // The source holds a.txt's contents under another name and directory, b.txt as before, and a
  // file no manifest names. The renamed file must still mend a's blob, and the extra file must
  // write nothing.
  const std::filesystem::path source = m_dir / "rebuilt";
  std::filesystem::create_directories(source / "sub");
  write_file(source / "sub/renamed-a.txt", "alpha");
  write_file(source / "b.txt", "bravo");
  write_file(source / "new.txt", "not in any manifest");
  const std::string channel = read_file(out("channels/live.json"));
  const std::string history = read_file(out("releases/live/1.0.json"));
  // The untouched c blob's write time is recorded to prove that repair leaves sound blobs alone.
  const auto before_c = std::filesystem::last_write_time(out("blobs/" + c));

  const auto repaired = repair_blobs({.out = out(), .source = source});

  ASSERT_TRUE(repaired) << repaired.error().message();
  std::vector<std::string> expected = {a, b};
  std::ranges::sort(expected);
  auto written = repaired->repaired;
  std::ranges::sort(written);
  // Only a and b are written. The follow-up report is clean, the manifests and c are unchanged,
  // blobs holds 3 files, and no retired directory appears.
  EXPECT_EQ(written, expected);
  EXPECT_EQ(repaired->after.problems, std::vector<std::string>{});
  EXPECT_EQ(read_file(out("blobs/" + a)), "alpha");
  EXPECT_EQ(read_file(out("blobs/" + b)), "bravo");
  EXPECT_EQ(std::filesystem::last_write_time(out("blobs/" + c)), before_c);
  EXPECT_EQ(blob_names().size(), 3U);
  EXPECT_EQ(read_file(out("channels/live.json")), channel);
  EXPECT_EQ(read_file(out("releases/live/1.0.json")), history);
  EXPECT_FALSE(std::filesystem::exists(out("retired")));

  // What the source cannot give stays a problem.
  std::filesystem::remove(out("blobs/" + c));
  // With c's blob removed and no source file holding its contents, nothing is written, and the
  // report afterwards still names the missing blob.
  const auto partial = repair_blobs({.out = out(), .source = source});
  ASSERT_TRUE(partial) << partial.error().message();
  EXPECT_EQ(partial->repaired, std::vector<std::string>{});
  ASSERT_EQ(partial->after.problems.size(), 1U);
  EXPECT_TRUE(partial->after.problems[0].starts_with(out("blobs/" + c).native() + " is missing"))
      << partial->after.problems[0];
}

// The long work of each command is told item by item, the counts rising one
// at a time to the totals: each blob checked once however many files share it.
TEST_F(Out, LongWorkIsToldItemByItemUpToItsTotals) {
  // beta's three files share two contents, so checking covers 2 blobs of 5 + 6 = 11 bytes;
  // same.txt adds no item.
  release("beta", "1.0", {{"a.txt", "alpha"}, {"b.txt", "bravo!"}, {"same.txt", "alpha"}});
  release("live", "0.9", {{"old.txt", "gone soon"}});
  std::vector<WorkProgress> told;
  const ProgressObserver observe = [&](const WorkProgress& progress) { told.push_back(progress); };
  const auto tuple = [](const WorkProgress& p) {
    return std::tuple(p.work, p.items_done, p.items_total, p.bytes_done, p.bytes_total);
  };
  // Each case gives a command to run against the same OUT in turn, plus the kind of work, the item
  // total and the byte total its last report must show.
  const struct {
    std::string_view name;
    std::function<bool()> run;
    Work work;
    std::size_t items;
    std::uint64_t bytes;
  } cases[] = {
      {"verify",
       [&] {
         return verify_out({.out = out(), .channel = "beta", .public_key = {}, .repair_source = {}},
                           observe)
             .has_value();
       },
       Work::checking_blobs, 2, 11},
      {"promote",
       [&] {
         return promote_release({.out = out(),
                                 .from_channel = "beta",
                                 .to_channel = "live",
                                 .signing_key = m_dir / "signing.pem",
                                 .overrides = {},
                                 .dry_run = false},
                                observe)
             .has_value();
       },
       Work::checking_blobs, 2, 11},
      {"rollback",
       [&] {
         return roll_back_release({.out = out(),
                                   .channel = "live",
                                   .version = "0.9",
                                   .overrides = {},
                                   .dry_run = false},
                                  observe)
             .has_value();
       },
       Work::checking_blobs, 1, 9},
      // The two channel manifests the promotion and the rollback replaced.
      {"gc",
       [&] {
         return collect_garbage(
                    {.out = out(), .keep = 1, .dry_run = false, .grace_seconds = 0, .now_unix = 1},
                    observe)
             .has_value();
       },
       Work::removing_files, 2, 0},
  };
  // The cases run in order against one OUT, so gc finds the two documents that the promotion and
  // the rollback replaced. For each command, the reports count items 1, 2 and so on, bytes never
  // fall, and the last report shows done equal to total for both.
  for (const auto& [name, run, work, items, bytes] : cases) {
    told.clear();
    ASSERT_TRUE(run()) << name;
    ASSERT_EQ(told.size(), items) << name;
    for (std::size_t i = 0; i + 1 < told.size(); ++i) {
      EXPECT_EQ(told[i].items_done, i + 1) << name;
      EXPECT_LE(told[i].bytes_done, told[i + 1].bytes_done) << name;
    }
    EXPECT_EQ(tuple(told.back()), std::tuple(work, items, items, bytes, bytes)) << name;
  }
}

// A missing OUT fails with 'open <path>' as the message and the operating-system error ENOENT as
// its cause.
TEST_F(Out, ListOfAnOutThatIsNotThereFails) {
  const auto listing = list_text(out("missing"));
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().message(), "open " + out("missing").native());
  ASSERT_NE(listing.error().cause(), nullptr);
  EXPECT_EQ(listing.error().cause()->os_error_number(), ENOENT);
}

// A missing starting version and a missing target version both fail with the same message, naming
// the history path for '0.5'.
TEST_F(Out, DiffNamesAVersionTheHistoryDoesNotHold) {
  release("live", "1.0", {{"a.txt", "one"}});
  for (const auto& [from, to] : {std::pair<std::string, std::optional<std::string>>{"0.5", {}},
                                 {"1.0", std::optional<std::string>("0.5")}}) {
    SCOPED_TRACE(from);
    const auto diff = diff_text({.out = out(), .channel = "live", .from = from, .to = to});
    ASSERT_FALSE(diff);
    EXPECT_EQ(diff.error().message(), "channel 'live' has no release '0.5' in its history (" +
                                          out("releases/live/0.5.json").native() + ")");
  }
}

// Scripts read list, diff and verify as JSON: every fact the text gives,
// under keys that stay.
TEST_F(Out, ListDiffAndVerifySayAllAsJson) {
  // Release 1.0 has 3 + 3 bytes. Release 1.1 has a.txt at 4 bytes and a name holding quotes at 3,
  // so the listing shows 2 files, 7 bytes and the history newest first.
  release("live", "1.0", {{"a.txt", "one"}, {"b.txt", "bee"}});
  release("live", "1.1", {{"a.txt", "two!"}, {"c \"quoted\".txt", "sea"}});
  const std::string live_key = m_public_key;

  const auto listing = list_json(out());
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_EQ(*listing, R"({
  "channels": [
    {
      "channel": "live",
      "app_id": "demo",
      "version": "1.1",
      "files": 2,
      "bytes": 7,
      "public_key": ")" + live_key +
                          R"(",
      "history": [
        "1.1",
        "1.0"
      ]
    }
  ]
}
)");

  // Diffing 1.0 against the served version gives c added, b removed and a changed. download_bytes
  // = 4 + 3 = 7, the sizes of the added and changed files. Quotes inside names are escaped in the
  // JSON.
  const auto diff = diff_json({.out = out(), .channel = "live", .from = "1.0", .to = {}});
  ASSERT_TRUE(diff) << diff.error().message();
  EXPECT_EQ(*diff, R"({
  "channel": "live",
  "from": "1.0",
  "to": "1.1",
  "added": [
    "c \"quoted\".txt"
  ],
  "removed": [
    "b.txt"
  ],
  "changed": [
    "a.txt"
  ],
  "mode_changed": [],
  "download_bytes": 7
}
)");

  const std::string missing = digest_of("live", "a.txt");
  std::filesystem::remove(out("blobs/" + missing));
  // The counts come from what the manifests name, the removed blob included: 3 manifests, and 4
  // blobs of 3+3+4+3 = 13 bytes. The second argument of verify_json lists repaired digests, which
  // appear as 'blobs/<name>'. The report is not sound because a problem remains.
  const auto report =
      verify_out({.out = out(), .channel = std::nullopt, .public_key = {}, .repair_source = {}});
  ASSERT_TRUE(report);
  const std::string problem = out("blobs/" + missing).native() + " is missing (named by " +
                              out("channels/live.json").native() + " (a.txt))";
  EXPECT_EQ(verify_json(*report, {"0123"}), R"json({
  "channels": [
    {
      "channel": "live",
      "public_key": ")json" + live_key + R"json("
    }
  ],
  "repaired": [
    "blobs/0123"
  ],
  "problems": [
    ")json" + problem + R"json("
  ],
  "manifests": 3,
  "blobs": 4,
  "blob_bytes": 13,
  "sound": false
}
)json");
}

// A file present only in 'to' is added, and one only in 'from' is removed. Different contents make
// a file changed, and a differing executable flag alone makes it mode_changed. download_bytes = 30
// (edited) + 5 (new) = 35; the mode-only file adds nothing.
TEST(ReleaseDiff, SortsFilesIntoAddedRemovedChangedAndModeOnly) {
  Manifest from{.schema = 1,
                .app_id = "a",
                .channel = "c",
                .version = "1",
                .created_unix = 0,
                .files = {{"kept", {1, std::string(64, '1'), false}},
                          {"gone", {2, std::string(64, '2'), false}},
                          {"edited", {3, std::string(64, '3'), false}},
                          {"chmod", {4, std::string(64, '4'), false}}}};
  Manifest to = from;
  to.files.erase("gone");
  to.files["edited"] = {30, std::string(64, 'a'), false};
  to.files["chmod"].executable = true;
  to.files["new"] = {5, std::string(64, '5'), true};

  const ReleaseDiff diff = diff_manifests(from, to);

  EXPECT_EQ(diff.added, std::vector<std::string>{"new"});
  EXPECT_EQ(diff.removed, std::vector<std::string>{"gone"});
  EXPECT_EQ(diff.changed, std::vector<std::string>{"edited"});
  EXPECT_EQ(diff.mode_changed, std::vector<std::string>{"chmod"});
  EXPECT_EQ(diff.download_bytes, 35U);
}

} // namespace
} // namespace ombrel::publish
