/*
 * Drives patch_file against a scripted fetcher in a temporary install directory. It checks what
 * patch_file requests, reports, leaves in the part file and installs. The part file, named by the
 * target's base name and the first twelve digest digits, carries bytes between runs. Its length
 * picks the Range asked for, and the answer's status picks whether the body appends or restarts.
 * Other tests have another process swap the part file or give it a second name mid-transfer, and
 * one checks the order of JSON progress events on resume.
 */
#include "scripted_fetcher.hpp"
#include "temp_dir.hpp"

#include <ombrel/core/directory_handle.hpp>
#include <ombrel/core/fsutil.hpp>
#include <ombrel/patcher/download.hpp>
#include <ombrel/patcher/install_tree.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ombrel {
namespace {

namespace fs = std::filesystem;

// The install directory held open with its tree, as a run holds them.
struct HeldInstall {
  DirectoryHandle dir;
  InstallTree tree;

  // dir is declared before tree, so the directory is open when tree is built from it.
  explicit HeldInstall(const fs::path& path)
      : dir(DirectoryHandle::open(path).value()), tree(dir, path) {}
};
using test::Answer;
using test::answer;
using test::cut_off;
using test::refused;
using test::ScriptedFetcher;
using test::TempDir;
using Lines = std::vector<std::string>;
using Chain = std::vector<std::string>;

constexpr std::string_view k_blob = "0123456789";
// The SHA-256 of k_blob: the successful cases install k_blob under this digest.
constexpr std::string_view k_blob_sha256 =
    "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882";
constexpr std::string_view k_server = "http://fake";
// Every request for the blob goes to this address, which also opens the expected error chains.
const std::string k_address = std::string(k_server) + "/blobs/" + std::string(k_blob_sha256);

// The job that installs k_blob at `path` below `dir`.
PatchJob blob_job(const fs::path& dir, const std::string& path) {
  // Ten bytes, not executable, placed at dir / path.
  return PatchJob{.path = path,
                  .sha256 = std::string(k_blob_sha256),
                  .size = k_blob.size(),
                  .executable = false,
                  .target = dir / path};
}

// Keeps a missing file apart from an empty one.
std::optional<std::string> contents_of(const fs::path& path) {
  if (!fs::exists(path)) {
    return std::nullopt;
  }
  return test::read_file(path);
}

// Every resume decision, from the part file an earlier run left and the
// server's answer to what is requested, reported, kept and installed.
TEST(Download, ResumeDecisions) {
  struct Case {
    std::string_view name;
    std::optional<std::string> part_before;
    Answer answer;
    // The Range header sent; nothing at all when no request is expected.
    std::optional<std::optional<std::string>> range;
    Chain error;
    std::optional<std::string> part_after;
    Lines lines;
  };
  const std::string blob(k_blob);
  // A four-byte part asks for bytes=4-; a 206 then appends the rest, while a 200 restarts. A part
  // holding all 10 bytes needs no request, and a 12-byte part is deleted before a plain request.
  // Failed transfers keep their part for a later run. A long body leaves 12 bytes, the blob plus
  // "ab", and a body with the wrong digest loses its part.
  const std::vector<Case> cases = {
      {"fresh download",
       std::nullopt,
       answer(200, blob),
       std::optional<std::string>{},
       {},
       std::nullopt,
       {"downloaded 10 bytes (10 this run)\n"}},
      {"206 without a range is written from the start",
       std::nullopt,
       answer(206, blob),
       std::optional<std::string>{},
       {},
       std::nullopt,
       {"downloaded 10 bytes (10 this run)\n"}},
      {"206 appends",
       "0123",
       answer(206, "456789"),
       "bytes=4-",
       {},
       std::nullopt,
       {"downloaded 10 bytes (6 this run)\n"}},
      {"200 to a range restarts",
       "0123",
       answer(200, blob),
       "bytes=4-",
       {},
       std::nullopt,
       {"resume   server ignored Range; restarting download\n",
        "downloaded 10 bytes (10 this run)\n"}},
      {"complete part needs no request",
       blob,
       Answer{},
       std::nullopt,
       {},
       std::nullopt,
       {"resume   already have 10 bytes\n"}},
      {"oversized part is removed first",
       blob + "xx",
       answer(200, blob),
       std::optional<std::string>{},
       {},
       std::nullopt,
       {"downloaded 10 bytes (10 this run)\n"}},
      {"other status to a range",
       "0123",
       answer(204),
       "bytes=4-",
       {k_address + " returned HTTP 204"},
       "0123",
       {}},
      {"other status without a range",
       std::nullopt,
       answer(203, blob),
       std::optional<std::string>{},
       {k_address + " returned HTTP 203"},
       std::nullopt,
       {}},
      {"redirect the client did not follow",
       std::nullopt,
       answer(302),
       std::optional<std::string>{},
       {k_address + " returned HTTP 302"},
       std::nullopt,
       {}},
      {"refused request",
       "0123",
       refused("status code 416"),
       "bytes=4-",
       {"download " + k_address, "status code 416"},
       "0123",
       {}},
      {"cut off transfer keeps what arrived",
       std::nullopt,
       cut_off("01234", "connection reset"),
       std::optional<std::string>{},
       {"download " + k_address, "connection reset"},
       "01234",
       {}},
      {"a body is read to its end even when all bytes are there",
       std::nullopt,
       cut_off(blob, "connection reset"),
       std::optional<std::string>{},
       {"download " + k_address, "connection reset"},
       blob,
       {}},
      {"short body",
       std::nullopt,
       answer(200, "01234"),
       std::optional<std::string>{},
       {"downloaded 5 bytes for bin/game, expected 10"},
       "01234",
       {"downloaded 5 bytes (5 this run)\n"}},
      {"long body stops one read past the size",
       std::nullopt,
       answer(200, blob + "abcdefgh"),
       std::optional<std::string>{},
       {"downloaded 12 bytes for bin/game, expected 10"},
       blob + "ab",
       {"downloaded 12 bytes (12 this run)\n"}},
      {"wrong digest removes the part",
       std::nullopt,
       answer(200, "abcdefghij"),
       std::optional<std::string>{},
       {"downloaded blob " + std::string(k_blob_sha256) +
        " but hash was 72399361da6a7754fec986dca5b7cbaf1c810a28ded4abaf56b2106d06cb78b0"},
       std::nullopt,
       {"downloaded 10 bytes (10 this run)\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const PatchJob job = blob_job(dir.path(), "bin/game");
    // The base name plus the digest's first twelve digits, here 84d89877f0d4, plus .part.
    const fs::path part = dir / "bin/game.84d89877f0d4.part";
    if (c.part_before) {
      fs::create_directories(part.parent_path());
      test::write_file(part, *c.part_before);
    }
    ScriptedFetcher fetcher(c.answer);
    Lines lines;
    // false gives plain text lines, while the JSON test below passes true.
    Progress progress(false, [&](std::string_view line) { lines.emplace_back(line); });

    HeldInstall install(dir.path());
    const Result<InstalledFile> installed =
        patch_file(fetcher, k_server, job, progress, install.tree);

    if (c.error.empty()) {
      ASSERT_TRUE(installed) << installed.error().chain().front();
      EXPECT_EQ(contents_of(job.target), std::string(k_blob));
      EXPECT_EQ(progress.total_downloaded(), k_blob.size());
      // The handle handed back holds the very file now at the target.
      EXPECT_EQ(installed->metadata.inode, path_metadata(job.target).value().inode);
      EXPECT_EQ(installed->metadata.size, k_blob.size());
    } else {
      ASSERT_FALSE(installed);
      EXPECT_EQ(installed.error().chain(), c.error);
      // A failure leaves nothing at the target.
      EXPECT_EQ(contents_of(job.target), std::nullopt);
    }
    EXPECT_EQ(contents_of(part), c.part_after);
    EXPECT_EQ(lines, c.lines);
    // Exactly one request, to k_address, carrying the expected Range or none.
    if (c.range) {
      ASSERT_EQ(fetcher.requests.size(), 1U);
      EXPECT_EQ(fetcher.requests[0].first, k_address);
      EXPECT_EQ(fetcher.requests[0].second, *c.range);
    } else {
      EXPECT_TRUE(fetcher.requests.empty());
    }
  }
}

// Another process swapping the part file while it downloads gets its own
// file checked, never installed unchecked.
TEST(Download, PartSwappedDuringTheTransferIsWhatGetsChecked) {
  const TempDir dir;
  const PatchJob job = blob_job(dir.path(), "game");
  const fs::path part = dir / "game.84d89877f0d4.part";
  test::write_file(dir / "swapped", "9876543210");
  const std::string swapped_digest = sha256_file(dir / "swapped").value();
  Answer swapping = answer(200, std::string(k_blob));
  // The swap happens after the whole body has arrived, so the file checked holds the swapped
  // bytes.
  swapping.at_end = [&] { fs::rename(dir / "swapped", part); };
  ScriptedFetcher fetcher(swapping);
  Progress progress(false, [](std::string_view) {});

  HeldInstall install(dir.path());
  const auto installed = patch_file(fetcher, k_server, job, progress, install.tree);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().chain(),
            Chain{"downloaded blob " + job.sha256 + " but hash was " + swapped_digest});
  EXPECT_FALSE(fs::exists(job.target));
  EXPECT_FALSE(fs::exists(part));
}

// Whatever another process puts at the part path while the server answers is
// never written through: a second name given to an existing part file makes
// it another file's contents too, and where there was no part file, anything
// there now is someone else's. The other file keeps every byte.
TEST(Download, PartLinkedElsewhereDuringTheRequestIsNotWrittenThrough) {
  struct Case {
    std::optional<std::string> part_before;
    Answer answered;
    std::string cause;
  };
  const Case cases[] = {
      {"0123", answer(206, "456789"), "file has more than one hard link"},
      {"0123", answer(200, std::string(k_blob)), "file has more than one hard link"},
      {std::nullopt, answer(200, std::string(k_blob)), os_error(EEXIST).message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answered.status);
    const TempDir dir;
    const PatchJob job = blob_job(dir.path(), "game");
    const fs::path part = dir / "game.84d89877f0d4.part";
    if (c.part_before) {
      test::write_file(part, *c.part_before);
    }
    test::write_file(dir / "outside", "kept");
    Answer linking = c.answered;
    // At request time, the part path becomes a second name of outside.
    linking.at_request = [&] {
      fs::remove(part);
      fs::create_hard_link(dir / "outside", part);
    };
    ScriptedFetcher fetcher(linking);
    Progress progress(false, [](std::string_view) {});

    HeldInstall install(dir.path());
    const auto installed = patch_file(fetcher, k_server, job, progress, install.tree);
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().chain(), (Chain{"open " + part.string(), c.cause}));
    // outside keeps its four bytes, so nothing was written through the link.
    EXPECT_EQ(test::read_file(dir / "outside"), "kept");
    EXPECT_FALSE(fs::exists(job.target));
  }
}

// A resumed download counts the bytes already on disk once, as the first
// progress event of the job, then one event per read.
TEST(Download, ResumeReportsTheOffsetFirst) {
  const TempDir dir;
  const PatchJob job = blob_job(dir.path(), "game");
  test::write_file(dir / "game.84d89877f0d4.part", "0123");
  ScriptedFetcher fetcher(answer(206, "456789"));
  Lines lines;
  Progress progress(true, [&](std::string_view line) { lines.emplace_back(line); });
  // Sets total_bytes in the events to the job's 10 bytes.
  progress.job_planned(job.size);

  HeldInstall install(dir.path());
  ASSERT_TRUE(patch_file(fetcher, k_server, job, progress, install.tree));

  // file_downloaded and total_downloaded agree here because this is the only job.
  const auto event = [](int on_disk, int total) {
    return R"({"file_downloaded":)" + std::to_string(on_disk) +
           R"(,"file_size":10,"path":"game","total_bytes":10,"total_downloaded":)" +
           std::to_string(total) + R"(,"type":"progress"})" + "\n";
  };
  // The 4 bytes already on disk come first, then 8 and 10 as the six-byte body arrives, then the
  // summary message as JSON.
  EXPECT_EQ(lines, (Lines{event(4, 4), event(8, 8), event(10, 10),
                          R"x({"line":"downloaded 10 bytes (6 this run)","type":"message"})x"
                          "\n"}));
}

} // namespace
} // namespace ombrel
