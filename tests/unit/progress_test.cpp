/*
 * Tests the patcher's progress reporter, which hands each event to a line callback as either a
 * human text line or, in JSON mode, one compact JSON object per line. In JSON mode human lines
 * become "message" events, and some events, such as verify, per-chunk progress, file start and
 * file done, appear only there. The reporter keeps running totals: planned jobs add to
 * total_bytes, while complete part files, resumes and received chunks add to total_downloaded, and
 * each progress event carries both totals.
 */
#include <ombrel/patcher/progress.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace ombrel {
namespace {

using Lines = std::vector<std::string>;

// A reporter whose lines are kept for inspection, one entry per write.
struct Recorded {
  // Declared before progress, so it is built first and outlives it. The callback held by progress
  // appends here.
  Lines lines;
  Progress progress;

  explicit Recorded(bool json)
      : progress(json, [this](std::string_view line) { lines.emplace_back(line); }) {}
};

// Files are named f0, f1 and so on, with default entries, because only their count matters to the
// events tested.
Manifest release_with_files(std::size_t count) {
  Manifest manifest;
  manifest.app_id = "game";
  manifest.channel = "live";
  manifest.version = "1.2";
  for (std::size_t i = 0; i < count; ++i) {
    manifest.files.emplace("f" + std::to_string(i), ManifestFile{});
  }
  return manifest;
}

// Each happening in both modes: text mode prints only the human lines, JSON
// mode prints every line as a "message" event and the machine events too.
TEST(Progress, EveryHappeningInBothModes) {
  struct Case {
    std::string_view name;
    std::function<void(Progress&)> report;
    Lines text;
    Lines json;
  };
  const Manifest manifest = release_with_files(3);
  // In JSON mode, line order follows emission: download_started writes its message before
  // file_start, while completed writes the complete event before its message.
  const std::vector<Case> cases = {
      {"unsigned",
       [](Progress& p) { p.manifest_unsigned(); },
       {"warning: manifest is unsigned\n"},
       {R"({"line":"warning: manifest is unsigned","type":"message"})"
        "\n"}},
      {"signature unchecked",
       [](Progress& p) { p.manifest_signature_unchecked(); },
       {"warning: manifest is signed but no trusted public key was provided\n"},
       {R"({"line":"warning: manifest is signed but no trusted public key was provided",)"
        R"("type":"message"})"
        "\n"}},
      {"verified",
       [](Progress& p) { p.manifest_verified("beta"); },
       {"verified signed manifest for channel 'beta'\n"},
       {R"({"line":"verified signed manifest for channel 'beta'","type":"message"})"
        "\n"}},
      {"verifying",
       [](Progress& p) { p.verifying("bin/game", 2, 3); },
       {},
       {R"({"checked":2,"path":"bin/game","total":3,"type":"verify"})"
        "\n"}},
      {"file matches",
       [](Progress& p) { p.file_matches("bin/game"); },
       {"ok       bin/game\n"},
       {R"({"line":"ok       bin/game","type":"message"})"
        "\n"}},
      {"download started",
       [](Progress& p) { p.download_started("bin/game", 7, "ab12"); },
       {"download bin/game\n"},
       {R"({"line":"download bin/game","type":"message"})"
        "\n",
        R"({"path":"bin/game","sha256":"ab12","size":7,"type":"file_start"})"
        "\n"}},
      {"part complete",
       [](Progress& p) {
         // Planning the job first sets total_bytes to 7, which the progress event reports beside
         // the complete 7-byte part.
         p.job_planned(7);
         p.part_complete("bin/game", 7);
       },
       {"resume   already have 7 bytes\n"},
       {R"({"line":"resume   already have 7 bytes","type":"message"})"
        "\n",
        R"({"file_downloaded":7,"file_size":7,"path":"bin/game","total_bytes":7,)"
        R"("total_downloaded":7,"type":"progress"})"
        "\n"}},
      {"range ignored",
       [](Progress& p) { p.range_ignored(); },
       {"resume   server ignored Range; restarting download\n"},
       {R"({"line":"resume   server ignored Range; restarting download","type":"message"})"
        "\n"}},
      {"transfer done",
       [](Progress& p) { p.transfer_done(1500, 500); },
       {"downloaded 1500 bytes (500 this run)\n"},
       {R"x({"line":"downloaded 1500 bytes (500 this run)","type":"message"})x"
        "\n"}},
      {"download done",
       [](Progress& p) {
         // received takes the path, the chunk size, the file's bytes so far and the file's size.
         // download_done then adds a file_done event with the totals, and text mode prints nothing
         // for either.
         p.job_planned(9);
         p.received("bin/game", 4, 4, 9);
         p.download_done("bin/game", 4);
       },
       {},
       {R"({"file_downloaded":4,"file_size":9,"path":"bin/game","total_bytes":9,)"
        R"("total_downloaded":4,"type":"progress"})"
        "\n",
        R"({"path":"bin/game","size":4,"total_bytes":9,"total_downloaded":4,"type":"file_done"})"
        "\n"}},
      {"pruning",
       [](Progress& p) { p.pruning("old/data.pak"); },
       {"prune    old/data.pak\n"},
       {R"({"line":"prune    old/data.pak","type":"message"})"
        "\n"}},
      {"completed",
       [&](Progress& p) {
         // The complete event takes total_bytes from the planned job and the changed-file count
         // passed here.
         p.job_planned(12);
         p.completed(manifest, 2);
       },
       {"patched 'live' to version '1.2' (2 changed files)\n"},
       {R"({"changed_files":2,"channel":"live","total_bytes":12,"type":"complete",)"
        R"("version":"1.2"})"
        "\n",
        R"x({"line":"patched 'live' to version '1.2' (2 changed files)","type":"message"})x"
        "\n"}},
  };
  for (const Case& c : cases) {
    Recorded text(false);
    c.report(text.progress);
    EXPECT_EQ(text.lines, c.text) << c.name;
    Recorded json(true);
    c.report(json.progress);
    EXPECT_EQ(json.lines, c.json) << c.name;
  }
}

TEST(Progress, MessagesEscapeTheirText) {
  struct Case {
    std::string_view path;
    std::string_view line;
  };
  const std::vector<Case> cases = {
      {"a\"b\\c\td\x01\x1f\x7f/\xc3\xa9",
       "{\"line\":\"ok       a\\\"b\\\\c\\td\\u0001\\u001f\x7f/\xc3\xa9\",\"type\":\"message\"}\n"},
      {"data/\xe6\x97\xa5\xe6\x9c\xac \"q\".pak",
       "{\"line\":\"ok       data/\xe6\x97\xa5\xe6\x9c\xac "
       "\\\"q\\\".pak\",\"type\":\"message\"}\n"},
      {"a\nb\rc\bd\fe\x1b",
       "{\"line\":\"ok       a\\nb\\rc\\bd\\fe\\u001b\",\"type\":\"message\"}\n"},
  };
  for (const Case& c : cases) {
    Recorded recorded(true);
    recorded.progress.file_matches(c.path);
    EXPECT_EQ(recorded.lines, Lines{std::string(c.line)});
  }
}

TEST(Progress, ManifestEventIsCompactWithKeysInByteOrder) {
  Recorded recorded(true);
  // The largest uint64 must appear as its exact decimal digits. Keys come out in byte order, with
  // no spaces.
  recorded.progress.job_planned(std::numeric_limits<std::uint64_t>::max());
  recorded.progress.planned(release_with_files(3), 0);
  EXPECT_EQ(recorded.lines, Lines{R"({"app_id":"game","changed_files":0,"channel":"live",)"
                                  R"("total_bytes":18446744073709551615,"total_files":3,)"
                                  R"("type":"manifest","version":"1.2"})"
                                  "\n"});
}

// total_bytes sums the planned jobs; total_downloaded counts a complete part
// file whole, a resumed one from its offset, and every received chunk, and a
// restart never lowers it. Each event carries the totals of its moment.
TEST(Progress, TotalsAreKeptByTheReporter) {
  Recorded recorded(true);
  Progress& progress = recorded.progress;
  // job_planned writes no line. The totals add up: 5 + 300000 = 300005.
  progress.job_planned(5);
  progress.job_planned(300000);
  EXPECT_EQ(progress.total_bytes(), 300005U);
  EXPECT_EQ(progress.total_downloaded(), 0U);

  progress.part_complete("a", 5);
  EXPECT_EQ(progress.total_downloaded(), 5U);
  // A resume at offset 131072 counts those bytes at once: 5 + 131072 = 131077.
  progress.resuming("b", 131072, 300000);
  EXPECT_EQ(progress.total_downloaded(), 131077U);
  // The 100-byte chunk takes the file to 131172 and the total to 131177.
  progress.received("b", 100, 131172, 300000);
  EXPECT_EQ(progress.total_downloaded(), 131177U);
  progress.range_ignored();
  // After Range is ignored, the file restarts at 7 bytes, yet the total still grows by the chunk:
  // 131177 + 7 = 131184.
  progress.received("b", 7, 7, 300000);
  EXPECT_EQ(progress.total_downloaded(), 131184U);
  EXPECT_EQ(progress.total_bytes(), 300005U);

  ASSERT_EQ(recorded.lines.size(), 6U);
  EXPECT_EQ(recorded.lines[3],
            R"({"file_downloaded":131172,"file_size":300000,"path":"b","total_bytes":300005,)"
            R"("total_downloaded":131177,"type":"progress"})"
            "\n");
  EXPECT_EQ(recorded.lines[5],
            R"({"file_downloaded":7,"file_size":300000,"path":"b","total_bytes":300005,)"
            R"("total_downloaded":131184,"type":"progress"})"
            "\n");
}

} // namespace
} // namespace ombrel
