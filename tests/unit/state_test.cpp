/*
 * Checks InstallState, built from a Manifest and a clock time, and its JSON rendering byte for
 * byte, then the state file paths and write_install_state_to. The document says schema 1 both for
 * a manifest of schema 7 and for one left at its default. It takes updated_unix from the given
 * time in whole seconds, orders files by the map's key order, and escapes quotes, backslashes and
 * control bytes while passing other UTF-8 through. Tests that use the real clock accept any second
 * between readings taken before and after the call.
 */
#include "temp_dir.hpp"

#include <ombrel/core/state.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

Manifest sample_manifest() {
  Manifest manifest;
  manifest.schema = 7;
  manifest.app_id = "app\"id\\\x01";
  manifest.channel = "live";
  manifest.version = "1.2.3";
  // created_unix appears nowhere in the document; its updated_unix comes from the time passed to
  // from_manifest.
  manifest.created_unix = 1600000000;
  // Inserted lower case first: the map, not the insertion, orders the keys.
  manifest.files["a.txt"] =
      ManifestFile{.size = 0,
                   .sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
                   .executable = false};
  // The largest uint64 size, printed in full; "B.txt" is listed before "a.txt" because 'B' sorts
  // below 'a' byte-wise.
  manifest.files["B.txt"] =
      ManifestFile{.size = 18446744073709551615ULL,
                   .sha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
                   .executable = true};
  // A two-byte UTF-8 é and a tab: the é is written as is, the tab as \t. A two-character digest
  // still passes from_manifest.
  manifest.files["dir/\xC3\xA9\t.bin"] =
      ManifestFile{.size = 3, .sha256 = "00", .executable = false};
  return manifest;
}

constexpr std::string_view k_sample_document = R"({
  "schema": 1,
  "app_id": "app\"id\\\u0001",
  "channel": "live",
  "version": "1.2.3",
  "updated_unix": 1700000000,
  "files": {
    "B.txt": {
      "size": 18446744073709551615,
      "sha256": "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
      "executable": true
    },
    "a.txt": {
      "size": 0,
      "sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
      "executable": false
    },
    "dir/é\t.bin": {
      "size": 3,
      "sha256": "00",
      "executable": false
    }
  }
})";

constexpr std::string_view k_empty_document = R"({
  "schema": 1,
  "app_id": "app",
  "channel": "beta",
  "version": "0",
  "updated_unix": 0,
  "files": {}
})";

// Turns a span since the epoch into a clock reading, cutting it down to the clock's own unit.
system_clock::time_point at_unix(std::chrono::nanoseconds since_epoch) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(since_epoch));
}

TEST(InstallState, DocumentByteForByte) {
  // 1700000000 s plus 999 ms must give updated_unix 1700000000: the fraction is dropped, not
  // rounded.
  const auto state =
      InstallState::from_manifest(sample_manifest(), at_unix(std::chrono::seconds(1700000000) +
                                                             std::chrono::milliseconds(999)));
  ASSERT_TRUE(state);
  EXPECT_EQ(install_state_json(*state), k_sample_document);
}

TEST(InstallState, ManifestWithoutFiles) {
  Manifest manifest;
  manifest.app_id = "app";
  manifest.channel = "beta";
  manifest.version = "0";
  // The epoch itself gives updated_unix 0, and no files give an empty "files": {} on one line.
  const auto state = InstallState::from_manifest(manifest, at_unix({}));
  ASSERT_TRUE(state);
  EXPECT_EQ(install_state_json(*state), k_empty_document);
}

TEST(InstallState, ClockBeforeEpochFails) {
  // One second before the epoch has no Unix stamp, so from_manifest returns an error carrying a
  // cause.
  const auto state =
      InstallState::from_manifest(sample_manifest(), at_unix(std::chrono::seconds(-1)));
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().message(), "system clock is before unix epoch");
  EXPECT_NE(state.error().cause(), nullptr);
}

TEST(InstallState, StampedWithTheSystemClock) {
  const auto seconds_now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch())
        .count();
  };
  const auto before = seconds_now();
  // Called without a time, from_manifest reads system_clock::now(), so the stamp must fall between
  // the two readings; the files must equal the manifest's.
  const auto state = InstallState::from_manifest(sample_manifest());
  const auto after = seconds_now();
  ASSERT_TRUE(state);
  EXPECT_GE(static_cast<long long>(state->updated_unix), before);
  EXPECT_LE(static_cast<long long>(state->updated_unix), after);
  EXPECT_EQ(state->files, sample_manifest().files);
}

TEST(StatePath, DefaultAndGivenDirectories) {
  struct Case {
    fs::path path;
    std::string_view expected;
  };
  // state_path adds .ombrel-patch/state.json to the install directory without doubling a trailing
  // slash; state_path_in adds only state.json to the directory it is given.
  const Case cases[] = {
      {state_path("game"), "game/.ombrel-patch/state.json"},
      {state_path("/srv/game/"), "/srv/game/.ombrel-patch/state.json"},
      {state_path_in("game/st"), "game/st/state.json"},
      {state_path_in("/var/lib/st"), "/var/lib/st/state.json"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.path.native(), c.expected);
  }
}

TEST(WriteInstallState, CreatesTheStateDirectoryAndWritesTheDocument) {
  test::TempDir dir;
  // The .ombrel-patch directory does not exist yet in the fresh TempDir, so the write must create
  // it.
  const fs::path path = state_path(dir.path());
  const auto before = system_clock::now();
  ASSERT_TRUE(write_install_state_to(path, sample_manifest()));
  const auto after = system_clock::now();
  const std::string written = test::read_file(path);
  // The stamp is whichever second the write saw; every other byte is fixed.
  bool matched = false;
  // Tries each second from the floor of the reading before the write to the reading after, since
  // the write read the clock somewhere in between.
  for (auto second = std::chrono::floor<std::chrono::seconds>(before); second <= after;
       second += std::chrono::seconds(1)) {
    const auto state = InstallState::from_manifest(sample_manifest(), second);
    ASSERT_TRUE(state);
    matched = matched || install_state_json(*state) == written;
  }
  EXPECT_TRUE(matched) << written;
  // No state.json.tmp remains beside the file once the write returns.
  EXPECT_FALSE(fs::exists(path.parent_path() / "state.json.tmp"));
}

// The file is written in pieces as the document is produced, so a document
// of many files is checked against text built here, line by line.
TEST(WriteInstallState, ManyFilesGiveOneWholeDocument) {
  Manifest manifest;
  manifest.app_id = "app";
  manifest.channel = "live";
  manifest.version = "1";
  // 3000 entries with sizes 0 to 2999; the even-numbered ones are executable.
  for (int n = 0; n < 3000; ++n) {
    manifest.files["assets/" + std::to_string(n) + ".bin"] = ManifestFile{
        .size = static_cast<std::uint64_t>(n), .sha256 = "ab", .executable = n % 2 == 0};
  }
  // Builds the expected text for one stamp in the layout of k_sample_document: four spaces before
  // each file, six before its fields.
  const auto document_at = [&](std::int64_t second) {
    std::string text = "{\n  \"schema\": 1,\n  \"app_id\": \"app\",\n  \"channel\": \"live\",\n"
                       "  \"version\": \"1\",\n  \"updated_unix\": " +
                       std::to_string(second) + ",\n  \"files\": {";
    const char* separator = "\n";
    // Walks the same map, so entries come in its string order, with "assets/10.bin" before
    // "assets/2.bin".
    for (const auto& [path, file] : manifest.files) {
      text += separator;
      text += "    \"" + path + "\": {\n      \"size\": " + std::to_string(file.size) +
              ",\n      \"sha256\": \"ab\",\n      \"executable\": " +
              (file.executable ? "true" : "false") + "\n    }";
      separator = ",\n";
    }
    return text + "\n  }\n}";
  };
  test::TempDir dir;
  const fs::path path = state_path(dir.path());
  const auto seconds_now = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch())
        .count();
  };
  const auto before = seconds_now();
  ASSERT_TRUE(write_install_state_to(path, manifest));
  const auto after = seconds_now();
  const std::string written = test::read_file(path);
  bool matched = false;
  for (auto second = before; second <= after; ++second) {
    matched = matched || document_at(second) == written;
  }
  EXPECT_TRUE(matched) << written.size() << " bytes written";
}

TEST(WriteInstallState, WriteErrorsPassUnchanged) {
  test::TempDir dir;
  // A regular file stands where the state directory should be, so creating that directory fails.
  test::write_file(dir / "st", "not a directory");
  const auto written = write_install_state_to(state_path_in(dir / "st"), sample_manifest());
  ASSERT_FALSE(written);
  // The error chain holds just the create step with its path and the OS message for EEXIST, with
  // no further context above them.
  EXPECT_EQ(written.error().chain(), (std::vector<std::string>{"create " + (dir / "st").native(),
                                                               os_error(EEXIST).message()}));
}

} // namespace
} // namespace ombrel
