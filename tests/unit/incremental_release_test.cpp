/*
 * Tests that a release reuses cached file stamps, so it reads again only the source files and
 * blobs whose size, modification time or change time moved. They also check that a racily-clean
 * file is hashed again, and that a damaged cache or one from another source root is ignored with a
 * warning. Output must stay byte-identical to an uncached release. Verify must record the blobs it
 * found intact, garbage collection and verify must leave the caches alone, and rollback must judge
 * blobs by a look at the directory. The fixture builds requests into a temporary directory, and
 * its publish() moves both caches a minute ahead. OpenWatch uses inotify to record which files a
 * call opened.
 */
#include "temp_dir.hpp"

#include <ombrel/core/fsutil.hpp>
#include <ombrel/publisher/collect_garbage.hpp>
#include <ombrel/publisher/release.hpp>
#include <ombrel/publisher/republish.hpp>
#include <ombrel/publisher/stat_cache.hpp>
#include <ombrel/publisher/verify.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombrel::publish {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

// Passed as created_unix to every release, unlike now_unix, so that two releases of the same tree
// can be compared byte for byte.
constexpr std::uint64_t k_created = 1700000000;

// Lowercase hex SHA-256 of the data. Each digest byte becomes two digits, high nibble first: byte
// 0xa7 gives "a7", so 32 bytes give 64 characters. It is used both as the digest a manifest should
// serve and as a blob's file name under out/blobs.
std::string sha256_hex_of(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex.push_back(k_digits[digest[i] >> 4]);
    hex.push_back(k_digits[digest[i] & 0xF]);
  }
  return hex;
}

// Whole seconds since the epoch, used for now_unix and to push cache times ahead.
std::uint64_t wall_clock() { return static_cast<std::uint64_t>(std::time(nullptr)); }

// Rewrites a file in place and sets its modification time back to what it
// was: only its change time tells that anything happened.
void rewrite_keeping_modification_time(const std::filesystem::path& path,
                                       std::string_view contents) {
  // The old stamp is kept so its access and modification times can be put back after the write.
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  {
    // Opened for reading and writing, so nothing is truncated and the bytes are overwritten in
    // place. The size stays the same only when the new contents have the old length, as "first"
    // and "FIRST" do at 5 bytes.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.write(contents.data(), static_cast<std::streamsize>(contents.size()));
    ASSERT_TRUE(file.flush());
  }
  // utimensat can restore the access and modification times, but the change time cannot be set, so
  // it moves to the time of this call.
  const std::array<timespec, 2> times{before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times.data(), 0), 0);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // These checks make sure that size and modification time, to the nanosecond, look untouched.
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
}

// The names of the files opened in one directory, by inotify.
class OpenWatch {
public:
  // The watch is non-blocking, so opened() gets EAGAIN once the queue is drained instead of
  // waiting. A failure to create the watch throws.
  explicit OpenWatch(const std::filesystem::path& dir)
      : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (m_fd < 0 || ::inotify_add_watch(m_fd, dir.c_str(), IN_OPEN) < 0) {
      throw std::runtime_error("inotify on " + dir.native());
    }
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;
  ~OpenWatch() { ::close(m_fd); }

  // Drains every queued event and returns the set of names, so a file opened twice appears once.
  // Events without a name, such as those for the watched directory itself, are skipped.
  std::set<std::string> opened() {
    std::set<std::string> names;
    // The alignment lets the bytes be read as inotify_event records through the cast below.
    alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
    for (;;) {
      const ssize_t count = ::read(m_fd, buffer.data(), buffer.size());
      // A read of zero or an EAGAIN means the queue is empty; any other error throws.
      if (count <= 0) {
        if (count < 0 && errno != EAGAIN) {
          throw std::runtime_error("read inotify events");
        }
        return names;
      }
      for (ssize_t at = 0; at < count;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        if (event->len > 0) {
          names.insert(event->name);
        }
        // Each record is a fixed header followed by len bytes of padded name, so this steps to the
        // next record.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

private:
  int m_fd;
};

class Incremental : public ::testing::Test {
protected:
  // A request for the app "demo" on channel "live", with source and out taken relative to the
  // temporary directory. It has no signing key and is not a dry run.
  [[nodiscard]] ReleaseRequest request(const std::string& version,
                                       const std::string& source = "source",
                                       const std::string& out = "out") const {
    return ReleaseRequest{.source = m_dir / source,
                          .out = m_dir / out,
                          .app_id = "demo",
                          .channel = "live",
                          .version = version,
                          .signing_key = std::nullopt,
                          .created_unix = k_created,
                          .overrides = {},
                          .dry_run = false,
                          .case_sensitive_only = false,
                          .now_unix = wall_clock()};
  }
  [[nodiscard]] std::filesystem::path source(std::string_view relative) const {
    return m_dir / "source" / relative;
  }
  [[nodiscard]] std::filesystem::path out(std::string_view relative) const {
    return m_dir / "out" / relative;
  }

  void put(std::string_view relative, std::string_view contents) {
    std::filesystem::create_directories(source(relative).parent_path());
    write_file(source(relative), contents);
  }

  // A release, whose caches then look written a minute later than they
  // were, so they trust every file this test wrote before: a test runs
  // within a tick of the clock. The racily-clean rule is tested on its own.
  ReleaseSummary publish(const ReleaseRequest& request) {
    auto summary = publish_release(request, [](const WorkProgress&) {});
    if (!summary) {
      throw std::runtime_error(summary.error().message());
    }
    // Both the access and modification times are set a minute past now, so each file stamped
    // within this test's second counts as older than the cache.
    const timespec later{.tv_sec = static_cast<time_t>(wall_clock() + 60), .tv_nsec = 0};
    const std::array<timespec, 2> times{later, later};
    // The source cache is found by the out directory and the canonical source root, and the blob
    // cache lives under out. A cache that does not exist is skipped.
    for (const auto& cache :
         {source_cache_path(request.out, std::filesystem::weakly_canonical(request.source)),
          blob_cache_path(request.out)}) {
      if (std::filesystem::exists(cache) &&
          ::utimensat(AT_FDCWD, cache.c_str(), times.data(), 0) != 0) {
        throw std::runtime_error("set the time of " + cache.native());
      }
    }
    return std::move(*summary);
  }

  // Parses the live channel document and returns the digest it serves for the key. at() throws if
  // the key is not in the manifest.
  [[nodiscard]] std::string served_digest(std::string_view key) const {
    const std::string document = read_file(out("channels/live.json"));
    const auto envelope = manifest_envelope_from_slice(std::as_bytes(std::span(document)));
    if (!envelope) {
      throw std::runtime_error(envelope.error().message());
    }
    return envelope->manifest.files.at(std::string(key)).sha256;
  }

  // Canonicalises the root the same way publish() does, so the path names the cache the release
  // wrote.
  [[nodiscard]] std::string source_cache() const {
    return source_cache_path(out(""), std::filesystem::weakly_canonical(m_dir / "source"));
  }

  TempDir m_dir;
};

TEST_F(Incremental, OnlyChangedFilesAreReadAgain) {
  put("same.txt", "unchanged");
  put("changed.txt", "old");
  put("other.txt", "kept too");
  publish(request("1"));
  put("changed.txt", "new contents");
  // The watch starts after the test's own writes, so only files opened by the second release are
  // recorded.
  OpenWatch watch(source(""));

  const ReleaseSummary second = publish(request("2"));

  // The two unchanged files keep their cached stamps and are not opened; only the rewritten one
  // is.
  EXPECT_EQ(watch.opened(), std::set<std::string>{"changed.txt"});
  EXPECT_EQ(second.new_blobs, 1U);
  EXPECT_EQ(second.warnings, std::vector<std::string>{});
  EXPECT_EQ(served_digest("changed.txt"), sha256_hex_of("new contents"));
  EXPECT_EQ(served_digest("same.txt"), sha256_hex_of("unchanged"));
}

TEST_F(Incremental, AChangeThatKeepsSizeAndModificationTimeIsCaughtByTheChangeTime) {
  put("a.txt", "first");
  publish(request("1"));
  // After this, only the change time shows the rewrite, so the release can catch it only if it
  // compares ctime.
  rewrite_keeping_modification_time(source("a.txt"), "FIRST");

  const ReleaseSummary second = publish(request("2"));

  EXPECT_EQ(served_digest("a.txt"), sha256_hex_of("FIRST"));
  EXPECT_EQ(second.new_blobs, 1U);
}

// The one change no stamp shows: the file changed again in the very tick it
// was hashed. The cache below records the new stamp with the old digest, as
// such a change would leave it, written in that same tick; only the
// racily-clean rule saves the release.
TEST_F(Incremental, ARacilyCleanFileIsHashedAgain) {
  put("a.txt", "first");
  publish(request("1"));
  rewrite_keeping_modification_time(source("a.txt"), "FIRST");
  struct stat now {};
  ASSERT_EQ(::stat(source("a.txt").c_str(), &now), 0);
  std::string cache = read_file(source_cache());
  // Offset just past the second newline. The first two lines of the cache are kept, and everything
  // after them is replaced by one entry.
  const std::size_t entry = cache.find('\n', cache.find('\n') + 1) + 1;
  const auto ns = [](const timespec& time) {
    // Nanoseconds since the epoch: 2 seconds and 5 nanoseconds give "2000000005".
    return std::to_string(static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec);
  };
  // The entry carries the current size, mtime, ctime, inode and device of a.txt, but the digest of
  // the old contents. Going by its stamp alone, the file would look unchanged.
  cache.replace(entry, std::string::npos,
                "5 " + ns(now.st_mtim) + " " + ns(now.st_ctim) + " " + std::to_string(now.st_ino) +
                    " " + std::to_string(now.st_dev) + " " + sha256_hex_of("first") + " 5:a.txt\n");
  write_file(source_cache(), cache);
  // The cache's modification time is set equal to the file's change time, so the cache looks
  // written in the same tick as the change.
  const std::array<timespec, 2> same_tick{now.st_ctim, now.st_ctim};
  ASSERT_EQ(::utimensat(AT_FDCWD, source_cache().c_str(), same_tick.data(), 0), 0);

  // publish_release is called directly so that a failure reaches the assertion below with its
  // message instead of being thrown.
  const auto second = publish_release(request("2"), [](const WorkProgress&) {});

  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(served_digest("a.txt"), sha256_hex_of("FIRST"));
}

TEST_F(Incremental, ADamagedCacheIsIgnoredAndTheReleaseIsTheSame) {
  put("a.txt", "alpha");
  put("dir/b.txt", "beta");
  publish(request("1"));
  // The header line is kept and the body is unreadable, so the release must notice the damage
  // rather than a missing cache.
  write_file(source_cache(), "ombrel-publish stat cache 1\ngarbage");

  const ReleaseSummary second = publish(request("2"));

  EXPECT_EQ(second.warnings, std::vector<std::string>{"stat cache " + source_cache() +
                                                      " ignored: it is damaged; every file is "
                                                      "hashed"});
  // A second release of the same version into an empty out directory, with no cache, gives the
  // reference output.
  const ReleaseSummary fresh = publish(request("2", "source", "fresh"));
  EXPECT_EQ(read_file(out("releases/live/2.json")),
            read_file(m_dir / "fresh/releases/live/2.json"));
  EXPECT_EQ(fresh.warnings, std::vector<std::string>{});
}

TEST_F(Incremental, ACacheOfAnotherSourceRootIsNotUsed) {
  put("a.txt", "alpha");
  publish(request("1"));
  std::filesystem::create_directories(m_dir / "copy");
  write_file(m_dir / "copy/a.txt", "ALPHA");
  const std::string copy_root = std::filesystem::weakly_canonical(m_dir / "copy");
  const std::string copy_cache = source_cache_path(out(""), copy_root);
  // The cache of the original root is placed under the name the copy's root maps to. The release
  // must see that the cache records another root and ignore it.
  std::filesystem::copy_file(source_cache(), copy_cache);

  const ReleaseSummary second = publish(request("2", "copy"));

  EXPECT_EQ(second.warnings,
            std::vector<std::string>{"stat cache " + copy_cache + " ignored: it belongs to " +
                                     std::filesystem::weakly_canonical(m_dir / "source").native() +
                                     ", not " + copy_root + "; every file is hashed"});
  // The copy's new contents are served, which shows every file was hashed instead of trusting the
  // borrowed entry.
  EXPECT_EQ(served_digest("a.txt"), sha256_hex_of("ALPHA"));
}

// A chain of releases through the cache writes what one release of the last
// tree into an empty OUT writes, byte for byte.
TEST_F(Incremental, OutputIsByteIdenticalToAReleaseWithoutCache) {
  put("a.txt", "alpha");
  put("dir/b.txt", "beta");
  put("dir/c.txt", "gamma");
  publish(request("1"));
  put("dir/b.txt", "BETA!");
  // The four changes cover a changed size, a change seen only in ctime, a removed file and a new
  // file.
  rewrite_keeping_modification_time(source("a.txt"), "ALPHA");
  std::filesystem::remove(source("dir/c.txt"));
  put("new.txt", "new");

  publish(request("2"));
  publish(request("2", "source", "fresh"));

  EXPECT_EQ(read_file(out("releases/live/2.json")),
            read_file(m_dir / "fresh/releases/live/2.json"));
  EXPECT_EQ(read_file(out("channels/live.json")), read_file(m_dir / "fresh/channels/live.json"));
}

// A blob damaged in OUT changes its stamp: the release judges it by its
// contents again and writes it anew; verify hashes every blob whatever the
// cache says.
TEST_F(Incremental, ABlobDamagedInOutIsNotReusedOnTheCachesWord) {
  put("a.txt", "alpha");
  put("b.txt", "bravo");
  publish(request("1"));
  const auto blob = out("blobs/" + sha256_hex_of("alpha"));
  // The damage keeps the blob's length but changes its stamp, so the blob cache no longer vouches
  // for it.
  write_file(blob, "ALPHA");

  const ReleaseSummary second = publish(request("2"));

  // The release finds the blob's contents wrong, reports it as repaired and writes it again.
  EXPECT_EQ(second.repaired_blobs, std::vector<std::string>{sha256_hex_of("alpha")});
  EXPECT_EQ(read_file(blob), "alpha");
  const VerifyRequest verify{.out = out(""),
                             .channel = std::nullopt,
                             .public_key = std::nullopt,
                             .repair_source = std::nullopt};
  const auto sound = verify_out(verify);
  ASSERT_TRUE(sound);
  EXPECT_EQ(sound->problems, std::vector<std::string>{});
  // The blob is damaged again after the release, and verify must find it by reading contents
  // whatever the blob cache holds.
  write_file(blob, "ALPHA");
  const auto damaged = verify_out(verify);
  ASSERT_TRUE(damaged);
  EXPECT_EQ(damaged->problems.size(), 1U);
}

// A blob whose stamp changed without its contents (copied back, touched) is
// hashed by the next release, unless a verify found it intact since.
TEST_F(Incremental, VerifyRecordsTheBlobsItFoundIntact) {
  put("a.txt", "alpha");
  publish(request("1"));
  const auto blob = out("blobs/" + sha256_hex_of("alpha"));
  // Moves the blob's stamp to an earlier time, without changing its contents, so its cache entry
  // no longer matches.
  const timespec earlier{.tv_sec = 1'600'000'000, .tv_nsec = 0};
  const std::array<timespec, 2> times{earlier, earlier};
  ASSERT_EQ(::utimensat(AT_FDCWD, blob.c_str(), times.data(), 0), 0);
  const auto verified = verify_out({.out = out(""),
                                    .channel = std::nullopt,
                                    .public_key = std::nullopt,
                                    .repair_source = std::nullopt});
  ASSERT_TRUE(verified);
  ASSERT_EQ(verified->problems, std::vector<std::string>{});
  // Pushes the blob cache ahead so that the records verify just wrote are trusted by the next
  // release.
  const timespec later{.tv_sec = static_cast<time_t>(wall_clock() + 60), .tv_nsec = 0};
  const std::array<timespec, 2> cache_times{later, later};
  ASSERT_EQ(::utimensat(AT_FDCWD, blob_cache_path(out("")).c_str(), cache_times.data(), 0), 0);
  OpenWatch watch(out("blobs"));

  publish(request("2"));

  // No blob is opened, because verify already recorded the new stamp as intact.
  EXPECT_EQ(watch.opened(), std::set<std::string>{});
}

TEST_F(Incremental, BookkeepingIsNeitherCollectedNorVerified) {
  put("a.txt", "alpha");
  publish(request("1"));
  put("a.txt", "other");
  publish(request("2"));

  // Garbage collection runs with keep 0 after two releases; neither it nor verify may remove or
  // flag either cache.
  const auto collected =
      collect_garbage({.out = out(""), .keep = 0, .dry_run = false, .now_unix = wall_clock()});
  const auto verified = verify_out({.out = out(""),
                                    .channel = std::nullopt,
                                    .public_key = std::nullopt,
                                    .repair_source = std::nullopt});

  ASSERT_TRUE(collected) << collected.error().message();
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->problems, std::vector<std::string>{});
  EXPECT_TRUE(std::filesystem::is_regular_file(source_cache()));
  EXPECT_TRUE(std::filesystem::is_regular_file(blob_cache_path(out(""))));
}

// A rollback needs each blob there, a regular file of its size, which a look
// at the directory tells; reading every blob made it as slow as a full verify.
TEST_F(Incremental, RollbackLooksAtBlobsWithoutReadingThemAndRefusesMissingOnes) {
  // Each case damages the blob that only release 1 uses, and says whether rollback to 1 must
  // refuse.
  struct Case {
    std::string_view damage;
    void (*apply)(const std::filesystem::path& blob);
    bool refused;
  };
  const Case cases[] = {
      {"none", [](const std::filesystem::path&) {}, false},
      {"removed", [](const std::filesystem::path& blob) { std::filesystem::remove(blob); }, true},
      {"cut short",
       [](const std::filesystem::path& blob) { std::filesystem::resize_file(blob, 2); }, true},
      {"a link to the right contents",
       [](const std::filesystem::path& blob) {
         // The link points at the right bytes, but the blob is no longer a regular file, so it
         // must still be refused.
         std::filesystem::rename(blob, blob.string() + ".kept");
         std::filesystem::create_symlink(blob.string() + ".kept", blob);
       },
       true},
  };
  for (const Case& test : cases) {
    // Each case gets a fresh directory so the damage from one case does not carry into the next.
    const TempDir dir;
    std::filesystem::create_directories(dir / "source");
    write_file(dir / "source/a.txt", "alpha");
    ReleaseRequest first = request("1");
    first.source = dir / "source";
    first.out = dir / "out";
    publish(first);
    // Release 2 changes the file, so release 1 is no longer current and its alpha blob is the one
    // rollback needs.
    write_file(dir / "source/a.txt", "other");
    ReleaseRequest second = first;
    second.version = "2";
    publish(second);
    test.apply(dir / "out/blobs" / sha256_hex_of("alpha"));
    OpenWatch watch(dir / "out/blobs");

    const auto rolled = roll_back_release({.out = dir / "out",
                                           .channel = "live",
                                           .version = "1",
                                           .overrides = {},
                                           .dry_run = false,
                                           .now_unix = wall_clock()});

    // A failed rollback is a refusal, and each case must match the refusal it expects.
    EXPECT_EQ(!rolled, test.refused) << test.damage;
    // Rollback opens no blob in any case, including the refused ones, so its checks come from the
    // directory alone.
    EXPECT_EQ(watch.opened(), std::set<std::string>{}) << test.damage;
  }
}

} // namespace
} // namespace ombrel::publish
