/*
 * Exercises StatCache, which keeps a digest per file name together with the FileStamp it was
 * recorded with, and hands the digest back only for an identical, settled stamp. The Cache fixture
 * records entries and saves them to a file in a fresh TempDir. It then sets that file's
 * modification time with utimensat before loading, because a loaded cache takes that time as the
 * moment it was written and measures each stamp against it. Loading reports problems through the
 * optional warning, which a missing file leaves empty. Later tests cover carrying entries into the
 * next cache, damaged or oversized files and the per-root file paths.
 */
#include "temp_dir.hpp"

#include <ombrel/publisher/stat_cache.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::publish {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Nanoseconds in one second; every stamp and write time here is counted in nanoseconds since the
// epoch.
constexpr std::int64_t k_second = 1'000'000'000;
// When the cache file was written, by its modification time: a file system
// that keeps nanoseconds.
constexpr std::int64_t k_written = 1'700'000'000 * k_second + 123'456'789;
// Two different 64-character digests, so a test can tell which entry a lookup found.
const std::string k_digest(64, 'a');
const std::string k_other_digest(64, 'b');

// A file last changed a minute before the cache was written.
constexpr FileStamp k_settled{.size = 5,
                              .modified_ns = k_written - 60 * k_second,
                              .changed_ns = k_written - 60 * k_second,
                              .inode = 12,
                              .device = 34};

class Cache : public ::testing::Test {
protected:
  [[nodiscard]] std::filesystem::path path() const { return m_dir / "cache"; }

  // A cache holding `name` with `stamp`, written at `written_ns` and read
  // back by a later release.
  StatCache saved_and_loaded(const std::string& name, const FileStamp& stamp,
                             std::int64_t written_ns = k_written) {
    // The steps run in this order: record, save, move the file's modification time, load. The time
    // must be set after save, since writing the file stamps it with the real time, which the load
    // would otherwise see.
    StatCache first("/src");
    first.record(name, stamp, k_digest);
    EXPECT_TRUE(first.save(path()));
    written_at(written_ns);
    return load();
  }

  void written_at(std::int64_t written_ns) const {
    // Splits nanoseconds into seconds and the rest: k_written gives tv_sec 1'700'000'000 and
    // tv_nsec 123'456'789.
    const timespec time{.tv_sec = written_ns / k_second, .tv_nsec = written_ns % k_second};
    // utimensat takes the access and modification times as a pair; both get the same time, and
    // flag 0 follows a link.
    const std::array<timespec, 2> times{time, time};
    ASSERT_EQ(::utimensat(AT_FDCWD, path().c_str(), times.data(), 0), 0);
  }

  // The warning is cleared first, so after each load it holds only what that load reported.
  StatCache load(std::string scope = "/src") {
    m_warning.reset();
    return StatCache::load(path(), std::move(scope), m_warning);
  }

  TempDir m_dir;
  std::optional<std::string> m_warning;
};

TEST_F(Cache, HandsBackADigestOnlyForTheStampItWasRecordedWith) {
  struct Case {
    std::string_view change;
    FileStamp stamp;
    bool trusted;
  };
  // Each copy differs from k_settled in one field, so each case shows that this field alone makes
  // the lookup miss.
  FileStamp size = k_settled;
  size.size = 6;
  FileStamp modified = k_settled;
  modified.modified_ns += 1;
  FileStamp changed = k_settled;
  changed.changed_ns += 1;
  FileStamp inode = k_settled;
  inode.inode = 13;
  FileStamp device = k_settled;
  device.device = 35;
  const Case cases[] = {{"none", k_settled, true},     {"size", size, false},
                        {"modified", modified, false}, {"changed", changed, false},
                        {"inode", inode, false},       {"device", device, false}};
  // The name holds a space and a newline; the saved form keeps them because a name is written
  // after its length, as in "5:a.txt" in the damaged-file test.
  const StatCache cache = saved_and_loaded("dir/a b\nc.txt", k_settled);
  EXPECT_FALSE(m_warning) << *m_warning;
  for (const Case& test : cases) {
    EXPECT_EQ(cache.digest("dir/a b\nc.txt", test.stamp),
              test.trusted ? std::optional(k_digest) : std::nullopt)
        << test.change;
  }
  // A name never recorded gives nothing, even with a matching stamp.
  EXPECT_EQ(cache.digest("other.txt", k_settled), std::nullopt);
}

// A file changed within the granularity before the cache was written may
// have changed again after it was hashed, in the same tick, with the same stamp.
TEST_F(Cache, ARacilyCleanFileIsHashedAgain) {
  struct Case {
    std::string_view when;
    std::int64_t written_ns;
    // modified_before and changed_before are distances back from written_ns.
    std::int64_t modified_before;
    std::int64_t changed_before;
    bool trusted;
  };
  // k_written with its nanoseconds dropped: exactly 1'700'000'000 seconds.
  const std::int64_t whole_second = k_written - k_written % k_second;
  // The granularity is read off the write time itself: with nanoseconds present it is under a
  // second, and a time on a whole second gives two seconds, as the checks below require.
  const std::int64_t fine = StatCache::granularity_ns(k_written);
  const std::int64_t coarse = StatCache::granularity_ns(whole_second);
  // A stamp is kept only when both its times lie more than one granularity before the write. A
  // distance of exactly the granularity, or a negative one such as -1 (changed after the write),
  // sends the file to be hashed again. The last case is settled for fine but not for coarse on its
  // change time.
  const Case cases[] = {
      {"both settled", k_written, fine + 1, fine + 1, true},
      {"modified within a tick", k_written, fine, fine + 1, false},
      {"changed within a tick", k_written, fine + 1, fine, false},
      {"changed after the write", k_written, fine + 1, -1, false},
      {"settled by whole seconds", whole_second, coarse + 1, coarse + 1, true},
      {"within two whole seconds", whole_second, coarse + 1, fine + 1, false},
  };
  EXPECT_LT(fine, k_second);
  EXPECT_EQ(coarse, 2 * k_second);
  for (const Case& test : cases) {
    FileStamp stamp = k_settled;
    stamp.modified_ns = test.written_ns - test.modified_before;
    stamp.changed_ns = test.written_ns - test.changed_before;
    const StatCache cache = saved_and_loaded("a.txt", stamp, test.written_ns);
    EXPECT_EQ(cache.digest("a.txt", stamp), test.trusted ? std::optional(k_digest) : std::nullopt)
        << test.when;
  }
}

// A racily clean entry carried over into a later cache would look settled
// next to that cache's write time: it is dropped instead.
TEST_F(Cache, CarryingOverDropsRacilyCleanAndForgottenEntries) {
  // Modified at the very write time, so this entry is racily clean when the second cache loads it.
  FileStamp racy = k_settled;
  racy.modified_ns = k_written;
  StatCache first("/src");
  first.record("a.txt", racy, k_digest);
  first.record("b.txt", k_settled, k_other_digest);
  first.record("c.txt", k_settled, k_digest);
  ASSERT_TRUE(first.save(path()));
  written_at(k_written);
  StatCache second = load();
  // carry_over keeps loaded entries for the next save but drops a.txt; forget then removes b.txt
  // by name.
  second.carry_over();
  second.forget("b.txt");
  ASSERT_TRUE(second.save(path()));
  // An hour later a.txt's stamp would look settled, so only dropping it at carry-over keeps its
  // digest from being handed back.
  written_at(k_written + 3600 * k_second);

  const StatCache third = load();

  EXPECT_EQ(third.digest("a.txt", racy), std::nullopt);
  EXPECT_EQ(third.digest("b.txt", k_settled), std::nullopt);
  // c.txt, settled and never forgotten, survives two saves.
  EXPECT_EQ(third.digest("c.txt", k_settled), k_digest);
}

TEST_F(Cache, ADamagedOrForeignCacheIsIgnoredWithAWarning) {
  struct Case {
    std::string_view what;
    std::string text;
    std::string_view reason;
  };
  // A valid header: a line naming the format and its version, then the root after its length.
  const std::string header = "ombrel-publish stat cache 1\n4:/src\n";
  // One entry: size 5, inode 12 and device 34 as in k_settled, the digest, then the name after its
  // length.
  const std::string entry = "5 1 1 12 34 " + k_digest + " 5:a.txt\n";
  // "cut short" drops the last three characters; "a name longer than it says" gives a length far
  // past the end; "a name twice" repeats a whole valid entry.
  const Case cases[] = {
      {"another version", "ombrel-publish stat cache 2\n4:/src\n",
       "is not a stat cache of this version"},
      {"another root", "ombrel-publish stat cache 1\n5:/src2\n" + entry,
       "belongs to /src2, not /src"},
      {"cut short", header + entry.substr(0, entry.size() - 3), "is damaged"},
      {"a bad digest", header + "5 1 1 12 34 " + std::string(64, 'G') + " 5:a.txt\n", "is damaged"},
      {"a name longer than it says", header + "5 1 1 12 34 " + k_digest + " 99999999999:a.txt\n",
       "is damaged"},
      {"a negative size", header + "-5 1 1 12 34 " + k_digest + " 5:a.txt\n", "is damaged"},
      {"a name twice", header + entry + entry, "is damaged"},
  };
  for (const Case& test : cases) {
    write_file(path(), test.text);
    const StatCache cache = load();
    // Every rejection gives one warning of this fixed shape, naming the path and the reason, and
    // the load still returns a cache.
    EXPECT_EQ(m_warning, "stat cache " + path().native() + " ignored: it " +
                             std::string(test.reason) + "; every file is hashed")
        << test.what;
    EXPECT_EQ(cache.digest("a.txt", k_settled), std::nullopt) << test.what;
  }
}

TEST_F(Cache, OnlyARegularFileOfASaneSizeIsRead) {
  // A directory at the cache path is refused before anything is read.
  std::filesystem::create_directory(path());
  StatCache cache = load();
  EXPECT_EQ(m_warning, "stat cache " + path().native() +
                           " ignored: it is not a regular file; every file is hashed");
  std::filesystem::remove(path());

  write_file(path(), "");
  // One byte over 512 MiB; resize_file extends the empty file to that size with zero bytes.
  constexpr std::uintmax_t k_huge = 512ULL * 1024 * 1024 + 1;
  std::filesystem::resize_file(path(), k_huge);
  cache = load();
  EXPECT_EQ(m_warning, "stat cache " + path().native() + " ignored: it holds " +
                           std::to_string(k_huge) +
                           " bytes, more than a cache can need; every file is hashed");

  std::filesystem::remove(path());
  // With no file at all, load returns an empty cache and leaves the warning unset.
  cache = load();
  EXPECT_FALSE(m_warning) << "a missing cache is an empty one, silently";
}

TEST_F(Cache, KeepsOneFilePerSourceRootInOutsBookkeeping) {
  // Each source root gets its own cache file under the output's .ombrel-publish/sources directory,
  // while the blob cache is a single path beside it.
  const auto first = source_cache_path("/out", "/games/a");
  const auto second = source_cache_path("/out", "/games/b");
  EXPECT_NE(first, second);
  EXPECT_EQ(first.parent_path(), std::filesystem::path("/out/.ombrel-publish/sources"));
  EXPECT_EQ(blob_cache_path("/out"), std::filesystem::path("/out/.ombrel-publish/blobs"));
}

} // namespace
} // namespace ombrel::publish
