#include "temp_dir.hpp"

#include <ombrel/core/dir_stream.hpp>
#include <ombrel/core/fsutil.hpp>
#include <ombrel/core/posix_file.hpp>
#include <ombrel/core/posix_path.hpp>
#include <ombrel/core/utf8.hpp>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <functional>
#include <span>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using test::mode_of;
using test::read_file;
using test::ScopedUmask;
using test::TempDir;
using test::write_file;

std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

// A one-shot digest of bytes in memory, to check the streamed file digest.
std::string one_shot_sha256(std::string_view data) {
  unsigned char digest[32];
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest, nullptr, EVP_sha256(), nullptr), 1);
  std::string hex;
  for (const unsigned char byte : digest) {
    static constexpr char k_digits[] = "0123456789abcdef";
    hex += k_digits[byte >> 4];
    hex += k_digits[byte & 0xF];
  }
  return hex;
}

// Bytes that differ from one chunk to the next, so a chunk fed twice or out of
// order changes the digest.
std::string patterned(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    data[i] = static_cast<char>((i * 31 + i / 131072) % 251);
  }
  return data;
}

TEST(Sha256File, PublishedVectors) {
  struct Case {
    std::string contents;
    std::string_view digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    write_file(dir / "file", c.contents);
    EXPECT_EQ(sha256_file(dir / "file").value_or("(failed)"), c.digest)
        << c.contents.size() << " bytes";
  }
}

TEST(Sha256File, SizesAroundTheReadChunk) {
  TempDir dir;
  for (const std::size_t size : {1UL, 131071UL, 131072UL, 131073UL, 262144UL, 393217UL}) {
    const std::string data = patterned(size);
    write_file(dir / "file", data);
    EXPECT_EQ(sha256_file(dir / "file").value_or("(failed)"), one_shot_sha256(data))
        << size << " bytes";
  }
}

TEST(Sha256File, FailuresNameTheStepAndPath) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  struct Case {
    fs::path path;
    std::string context;
    int error_number;
  };
  const Case cases[] = {
      {dir / "missing", "open " + (dir / "missing").native(), ENOENT},
      {dir / "bad\xff", "open " + (dir / "bad").native() + "\xEF\xBF\xBD", ENOENT},
      // Linux lets a directory be opened for reading; the read refuses.
      {dir / "folder", "read " + (dir / "folder").native(), EISDIR},
  };
  for (const Case& c : cases) {
    const auto digest = sha256_file(c.path);
    ASSERT_FALSE(digest) << c.path;
    EXPECT_EQ(digest.error().chain(),
              (std::vector<std::string>{c.context, os_error(c.error_number).message()}));
  }
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// Every path of up to seven characters from "a", "/" and "." is split as
// the path parser splits it once trailing separators and "." components
// are dropped, whichever way the split is worked out.
TEST(ParentDirectory, AgreesWithThePathParserOnEveryShortPath) {
  const auto without_trailing_dots = [](std::string text) {
    while (text.size() > 1 && (text.ends_with('/') || text.ends_with("/."))) {
      text.pop_back();
    }
    return text;
  };
  std::vector<std::string> paths = {""};
  for (std::size_t start = 0; paths.back().size() < 7;) {
    const std::size_t end = paths.size();
    for (std::size_t i = start; i < end; ++i) {
      for (const char c : {'a', '/', '.'}) {
        paths.push_back(paths[i] + c);
      }
    }
    start = end;
  }
  for (const auto& text : paths) {
    const fs::path named(without_trailing_dots(text));
    const std::string parent = named.has_relative_path()
                                   ? without_trailing_dots(named.parent_path().native())
                                   : std::string();
    EXPECT_EQ(parent_directory(text).native(), parent) << '"' << text << '"';
    EXPECT_EQ(final_name(text).native(), named.filename().native()) << '"' << text << '"';
  }
}

TEST(EnsureParent, CreatesTheWholeChainWithNewDirectoryMode) {
  const ScopedUmask mask(022);
  TempDir dir;
  ASSERT_TRUE(ensure_parent(dir / "a/b/c/file.bin"));
  for (const char* created : {"a", "a/b", "a/b/c"}) {
    ASSERT_TRUE(fs::is_directory(dir / created)) << created;
    EXPECT_EQ(mode_of(dir / created), 0755) << created;
  }
  EXPECT_FALSE(fs::exists(dir / "a/b/c/file.bin"));
  EXPECT_TRUE(ensure_parent(dir / "a/b/c/file.bin"));
}

TEST(EnsureParent, PathsWithoutParentTouchNothing) {
  TempDir dir;
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  for (const char* path : {"", "/", "file.txt", "."}) {
    EXPECT_TRUE(ensure_parent(path)) << path;
  }
  fs::current_path(previous);
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(EnsureParent, FailureNamesTheParent) {
  TempDir dir;
  write_file(dir / "blocker", "");
  // Trailing separators and "." components name no directory of their own,
  // so the parent of "blocker/file/" is "blocker".
  struct Case {
    std::string_view path;
    std::string_view parent;
    int error_number;
  };
  const Case cases[] = {
      {"blocker/sub/file", "blocker/sub", ENOTDIR},
      {"blocker/./file", "blocker", EEXIST},
      {"blocker/file/", "blocker", EEXIST},
      {"blocker/file/.", "blocker", EEXIST},
  };
  for (const Case& c : cases) {
    const auto created = ensure_parent(dir / c.path);
    ASSERT_FALSE(created) << c.path;
    EXPECT_EQ(created.error().chain(),
              (std::vector<std::string>{"create " + (dir / c.parent).native(),
                                        os_error(c.error_number).message()}))
        << c.path;
  }
}

TEST(WriteAtomic, CreatesTheDirectoryChainAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path target = dir / "x/y/state.json";
  ASSERT_TRUE(write_atomic(target, bytes_of("{\n}")));
  EXPECT_EQ(read_file(target), "{\n}");
  EXPECT_EQ(fs::directory_iterator(dir / "x/y")->path(), target);
  EXPECT_FALSE(fs::exists(dir / "x/y/state.json.tmp"));
}

// A directory at the target makes the final rename fail, which leaves the
// temporary file where it can be seen.
TEST(WriteAtomic, TemporaryNameAndFailedReplace) {
  struct Case {
    std::string_view target;
    std::string_view temporary;
  };
  const Case cases[] = {
      {"state.json", "state.json.tmp"},
      {"config", "config.write.tmp"},
      {".settings", ".settings.write.tmp"},
      {"a.\xff", "a.write.tmp"},
      {"archive.tar.gz", "archive.tar.gz.tmp"},
      {"notes.\xC3\xA9", "notes.\xC3\xA9.tmp"},
      {".a.b", ".a.b.tmp"},
      {"trailing.", "trailing..tmp"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    const fs::path target = dir / c.target;
    fs::create_directory(target);
    const auto written = write_atomic(target, bytes_of("contents"));
    ASSERT_FALSE(written) << c.target;
    EXPECT_EQ(written.error().chain(), (std::vector<std::string>{"replace " + display_path(target),
                                                                 os_error(EISDIR).message()}));
    EXPECT_EQ(read_file(dir / c.temporary), "contents") << c.temporary;
    EXPECT_TRUE(fs::is_empty(target));
  }
}

TEST(WriteAtomic, ReusesALeftoverTemporary) {
  TempDir dir;
  write_file(dir / "state.json.tmp", "a longer leftover of an earlier failed write");
  ASSERT_TRUE(write_atomic(dir / "state.json", bytes_of("new")));
  EXPECT_EQ(read_file(dir / "state.json"), "new");
  EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));
}

// What another process left under the temporary name is removed, not
// written through: a link, a second name of another file, a FIFO that would
// hold the write forever.
TEST(WriteAtomic, ATemporaryThatIsNotAPlainFileIsMadeAnew) {
  struct Case {
    std::string_view name;
    std::function<void(const fs::path&, const fs::path&)> plant;
  };
  const Case cases[] = {
      {"link", [](const fs::path& outside,
                  const fs::path& temporary) { fs::create_symlink(outside, temporary); }},
      {"second name", [](const fs::path& outside,
                         const fs::path& temporary) { fs::create_hard_link(outside, temporary); }},
      {"fifo", [](const fs::path&,
                  const fs::path& temporary) { ASSERT_EQ(::mkfifo(temporary.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / "outside", "elsewhere");
    c.plant(dir / "outside", dir / "state.json.tmp");
    ASSERT_TRUE(write_atomic(dir / "state.json", bytes_of("new"))) << c.name;
    EXPECT_EQ(read_file(dir / "state.json"), "new") << c.name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "state.json.tmp"))) << c.name;
    EXPECT_EQ(read_file(dir / "outside"), "elsewhere") << c.name;
    EXPECT_EQ(fs::hard_link_count(dir / "outside"), 1U) << c.name;
  }
}

TEST(WriteAtomic, ReplacedFileTakesTheModeOfANewFile) {
  struct Case {
    mode_t mask;
    mode_t mode;
  };
  TempDir dir;
  for (const Case c : {Case{022, 0644}, Case{002, 0664}}) {
    const ScopedUmask mask(c.mask);
    write_file(dir / "state.json", "old");
    fs::permissions(dir / "state.json", fs::perms(0600));
    ASSERT_TRUE(write_atomic(dir / "state.json", bytes_of("new")));
    EXPECT_EQ(read_file(dir / "state.json"), "new");
    EXPECT_EQ(mode_of(dir / "state.json"), c.mode);
  }
}

TEST(WriteAtomic, FailuresBeforeTheRenameLeaveTheTargetAlone) {
  TempDir dir;
  write_file(dir / "blocker", "");
  write_file(dir / "state.json", "old");
  fs::create_directory(dir / "state.json.tmp");
  struct Case {
    fs::path target;
    std::vector<std::string> chain;
  };
  const Case cases[] = {
      {dir / "blocker/state.json",
       {"create " + (dir / "blocker").native(), os_error(EEXIST).message()}},
      {dir / "state.json",
       {"create " + (dir / "state.json.tmp").native(), os_error(EISDIR).message()}},
  };
  for (const Case& c : cases) {
    const auto written = write_atomic(c.target, bytes_of("new"));
    ASSERT_FALSE(written) << c.target;
    EXPECT_EQ(written.error().chain(), c.chain);
  }
  EXPECT_EQ(read_file(dir / "state.json"), "old");
}

// Whether a call succeeded, without its value.
template <class T>
Status outcome_of(Result<T> result) {
  if (!result) {
    return fail(std::move(result).error());
  }
  return {};
}

// A NUL byte would end the path early and name another file; every call that
// hands a path to the system refuses it under its usual context.
TEST(PathWithNul, IsRefusedNotCut) {
  TempDir dir;
  write_file(dir / "x", "installed");
  const mode_t mode = mode_of(dir / "x");
  const fs::path cut_at_x = dir / std::string("x\0y", 3);
  const fs::path cut_at_sub = dir / std::string("sub\0z", 5) / "file";
  const std::string nul = "path contains a NUL byte";
  struct Case {
    std::string_view name;
    std::function<Status()> call;
    std::vector<std::string> chain;
  };
  const Case cases[] = {
      {"sha256_file",
       [&] { return outcome_of(sha256_file(cut_at_x)); },
       {"open " + display_path(cut_at_x), nul}},
      {"write_atomic",
       [&] { return write_atomic(cut_at_x, bytes_of("new")); },
       {"create " + display_path(dir / std::string("x\0y.write.tmp", 13)), nul}},
      {"ensure_parent",
       [&] { return ensure_parent(cut_at_sub); },
       {"create " + display_path(cut_at_sub.parent_path()), nul}},
      {"path_metadata", [&] { return outcome_of(path_metadata(cut_at_x)); }, {nul}},
      {"link_metadata", [&] { return outcome_of(link_metadata(cut_at_x)); }, {nul}},
      {"remove_file", [&] { return remove_file(cut_at_x); }, {nul}},
      {"remove_empty_directory", [&] { return remove_empty_directory(cut_at_x); }, {nul}},
      {"rename_path", [&] { return rename_path(cut_at_x, dir / "moved"); }, {nul}},
      {"rename_path to", [&] { return rename_path(dir / "missing", cut_at_x); }, {nul}},
      {"set_permissions", [&] { return set_permissions(cut_at_x, 0600); }, {nul}},
      {"open_fd", [&] { return outcome_of(open_fd(cut_at_x, O_RDONLY)); }, {nul}},
      {"DirStream", [&] { return outcome_of(DirStream::open(cut_at_x)); }, {nul}},
  };
  for (const Case& c : cases) {
    const Status status = c.call();
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error().chain(), c.chain) << c.name;
    EXPECT_EQ(read_file(dir / "x"), "installed") << c.name;
    EXPECT_EQ(mode_of(dir / "x"), mode) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir / "sub"));
  EXPECT_FALSE(fs::exists(dir / "moved"));
}

} // namespace
} // namespace ombrel
