#include "temp_dir.hpp"

#include <ombrel/patcher/walk.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

using Listing = std::vector<std::pair<std::string, FileType>>;

struct Walked {
  Listing entries;
  std::optional<Error> error;
};

// Pulls entries until the walk ends or reports an error.
Walked walk_until_error(ContentsFirstWalk& walk) {
  Walked walked;
  for (;;) {
    auto next = walk.next();
    if (!next) {
      walked.error = std::move(next).error();
      return walked;
    }
    if (!*next) {
      return walked;
    }
    walked.entries.emplace_back((*next)->path.native(), (*next)->type);
  }
}

Walked walk_all(const fs::path& root) {
  ContentsFirstWalk walk(root);
  return walk_until_error(walk);
}

Listing sorted(Listing listing) {
  std::ranges::sort(listing);
  return listing;
}

std::vector<std::string> chain_of(const std::optional<Error>& error) {
  return error ? error->chain() : std::vector<std::string>{};
}

TEST(ContentsFirstWalk, EveryEntryWithDirectoriesAfterTheirContents) {
  TempDir dir;
  fs::create_directories(dir / "root/sub/deeper");
  fs::create_directories(dir / "root/empty");
  write_file(dir / "root/a.txt", "");
  write_file(dir / "root/sub/x", "");
  write_file(dir / "root/sub/deeper/y", "");
  // Given with a trailing separator, the root keeps its spelling and the
  // entries below it are joined to it.
  const std::string root = (dir / "root/").native();
  const Walked walked = walk_all(root);
  ASSERT_FALSE(walked.error) << walked.error->message();

  const std::string r = (dir / "root").native();
  EXPECT_EQ(sorted(walked.entries), sorted({
                                        {root, FileType::directory},
                                        {r + "/a.txt", FileType::regular},
                                        {r + "/sub", FileType::directory},
                                        {r + "/sub/x", FileType::regular},
                                        {r + "/sub/deeper", FileType::directory},
                                        {r + "/sub/deeper/y", FileType::regular},
                                        {r + "/empty", FileType::directory},
                                    }));
  for (std::size_t i = 0; i < walked.entries.size(); ++i) {
    for (std::size_t j = i + 1; j < walked.entries.size(); ++j) {
      EXPECT_FALSE(walked.entries[j].first.starts_with(walked.entries[i].first + "/"))
          << walked.entries[j].first << " came after " << walked.entries[i].first;
    }
  }
  EXPECT_EQ(walked.entries.back().first, root);

  // Siblings come in the operating system's listing order, not sorted.
  std::vector<std::string> listed;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir / "root")) {
    listed.push_back(entry.path().native());
  }
  std::vector<std::string> walked_children;
  for (const auto& [path, type] : walked.entries) {
    if (path != root && fs::path(path).parent_path() == dir / "root") {
      walked_children.push_back(path);
    }
  }
  EXPECT_EQ(walked_children, listed);
}

TEST(ContentsFirstWalk, RootLinkIsEnteredInnerLinksAreNot) {
  TempDir dir;
  fs::create_directories(dir / "real/inner");
  write_file(dir / "real/inner/file", "");
  fs::create_directory(dir / "outside");
  write_file(dir / "outside/secret", "");
  fs::create_directory_symlink(dir / "outside", dir / "real/to_dir");
  fs::create_symlink(dir / "outside/secret", dir / "real/to_file");
  fs::create_symlink(dir / "missing", dir / "real/dangling");
  fs::create_directory_symlink(dir / "real", dir / "root");

  const Walked walked = walk_all(dir / "root");
  ASSERT_FALSE(walked.error) << walked.error->message();
  const std::string r = (dir / "root").native();
  EXPECT_EQ(sorted(walked.entries), sorted({
                                        {r, FileType::symlink},
                                        {r + "/inner", FileType::directory},
                                        {r + "/inner/file", FileType::regular},
                                        {r + "/to_dir", FileType::symlink},
                                        {r + "/to_file", FileType::symlink},
                                        {r + "/dangling", FileType::symlink},
                                    }));
}

TEST(ContentsFirstWalk, RootThatIsNotADirectory) {
  TempDir dir;
  write_file(dir / "file", "");
  fs::create_symlink(dir / "file", dir / "link");
  struct Case {
    fs::path root;
    Listing entries;
    std::vector<std::string> error;
  };
  const std::string missing = (dir / "missing").native();
  const std::string no_entry = os_error(ENOENT).message();
  const Case cases[] = {
      {dir / "file", {{(dir / "file").native(), FileType::regular}}, {}},
      {dir / "link", {{(dir / "link").native(), FileType::symlink}}, {}},
      {missing, {}, {"IO error for operation on " + missing + ": " + no_entry, no_entry}},
  };
  for (const Case& c : cases) {
    ContentsFirstWalk walk(c.root);
    const Walked walked = walk_until_error(walk);
    EXPECT_EQ(walked.entries, c.entries) << c.root;
    EXPECT_EQ(chain_of(walked.error), c.error) << c.root;
    EXPECT_EQ(walk_until_error(walk).entries, Listing{}) << c.root;
  }
}

// Running as root, permission bits do not stop a listing; a directory that was
// listed in its parent but is something else by the time the walk enters it
// fails to open in the same way.
TEST(ContentsFirstWalk, UnlistableDirectoryErrorComesBeforeAnythingBelowIt) {
  TempDir dir;
  fs::create_directories(dir / "root/x");
  fs::create_directories(dir / "root/y");
  write_file(dir / "root/x/f", "");
  write_file(dir / "root/y/f", "");
  const fs::path root = dir / "root";

  ContentsFirstWalk walk(root);
  const auto first = walk.next();
  ASSERT_TRUE(first && *first);
  const fs::path entered = (*first)->path.parent_path();
  const fs::path other = entered == root / "x" ? root / "y" : root / "x";
  fs::remove_all(other);
  write_file(other, "");

  const Walked walked = walk_until_error(walk);
  EXPECT_EQ(walked.entries, (Listing{{entered.native(), FileType::directory}}));
  const std::string not_directory = os_error(ENOTDIR).message();
  EXPECT_EQ(
      chain_of(walked.error),
      (std::vector<std::string>{
          "IO error for operation on " + other.native() + ": " + not_directory, not_directory}));

  // The directory that could not be listed still follows its error.
  const Walked rest = walk_until_error(walk);
  EXPECT_EQ(rest.entries,
            (Listing{{other.native(), FileType::directory}, {root.native(), FileType::directory}}));
  EXPECT_FALSE(rest.error);
}

// The ways a directory the walk listed is replaced under its name once it
// has been renamed away, and the error that stands for its contents then.
struct Replacement {
  std::string_view name;
  void (*replace)(const fs::path& listed, const fs::path& elsewhere);
  std::string error;
};

std::vector<Replacement> replacements() {
  return {
      {"by a link",
       [](const fs::path& listed, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, listed);
       },
       os_error(ENOTDIR).message()},
      {"by another directory",
       [](const fs::path& listed, const fs::path& elsewhere) {
         fs::create_directory(listed);
         write_file(listed / "inner", "");
         static_cast<void>(elsewhere);
       },
       "directory was replaced during the walk"},
  };
}

// A directory renamed away after it was listed, with another directory or a
// link to one put under its name, is not walked: its error stands for its
// contents.
TEST(ContentsFirstWalk, DirectoryReplacedAfterItsListingIsNotEntered) {
  for (const Replacement& c : replacements()) {
    TempDir dir;
    fs::create_directories(dir / "root/a");
    fs::create_directories(dir / "root/b");
    write_file(dir / "root/a/f", "");
    write_file(dir / "root/b/f", "");
    fs::create_directories(dir / "outside");
    write_file(dir / "outside/secret", "");
    const fs::path root = dir / "root";

    ContentsFirstWalk walk(root);
    const auto first = walk.next();
    ASSERT_TRUE(first && *first) << c.name;
    const fs::path entered = (*first)->path.parent_path();
    const fs::path other = entered == root / "a" ? root / "b" : root / "a";
    fs::rename(other, dir / "moved");
    c.replace(other, dir / "outside");

    const Walked walked = walk_until_error(walk);
    EXPECT_EQ(walked.entries, (Listing{{entered.native(), FileType::directory}})) << c.name;
    EXPECT_EQ(chain_of(walked.error),
              (std::vector<std::string>{
                  "IO error for operation on " + other.native() + ": " + c.error, c.error}))
        << c.name;
  }
}

TEST(ContentsFirstWalk, RemovingYieldedEntriesIsSafe) {
  TempDir dir;
  for (const char* path : {"root/a/b/c", "root/d", "root/e/f"}) {
    fs::create_directories(dir / path);
    write_file(dir / path / "file1", "");
    write_file(dir / path / "file2", "");
  }
  const fs::path root = dir / "root";
  ContentsFirstWalk walk(root);
  for (;;) {
    const auto next = walk.next();
    ASSERT_TRUE(next) << next.error().message();
    if (!*next) {
      break;
    }
    if ((*next)->path != root) {
      fs::remove((*next)->path);
    }
  }
  EXPECT_TRUE(fs::is_empty(root));
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// A tree far deeper than the handles the walk may hold: the same entries in
// the same order as a walk that holds them all, every yielded entry usable
// through its parent handle, and never more handles open than the bound.
TEST(ContentsFirstWalk, ADeepTreeIsWalkedWithinTheHandleBound) {
  TempDir dir;
  const fs::path root = dir / "root";
  // Forty levels of "d", each level's directory holding one file beside it.
  const auto make_tree = [&root] {
    fs::path deeper = root;
    for (int level = 0; level < 40; ++level) {
      write_file(deeper / ("f" + std::to_string(level)), "");
      deeper /= "d";
      fs::create_directories(deeper);
    }
  };
  fs::create_directories(root);
  make_tree();
  const Walked unbounded = walk_all(root);
  ASSERT_FALSE(unbounded.error);
  ASSERT_EQ(unbounded.entries.size(), 81U);

  for (const std::size_t bound : {2U, 3U, 7U}) {
    make_tree();
    const std::size_t before = open_descriptors();
    ContentsFirstWalk walk(root, bound);
    Listing entries;
    std::size_t most_open = 0;
    for (;;) {
      auto next = walk.next();
      ASSERT_TRUE(next) << bound << ": " << next.error().message();
      if (!*next) {
        break;
      }
      most_open = std::max(most_open, open_descriptors() - before);
      const WalkEntry& entry = **next;
      entries.emplace_back(entry.path.native(), entry.type);
      if (entry.path != root) {
        const auto status = entry.parent->entry_metadata(entry.name);
        ASSERT_TRUE(status) << entry.path;
        EXPECT_EQ(status->type, entry.type) << entry.path;
        if (entry.type == FileType::regular) {
          ASSERT_TRUE(entry.parent->remove_file(entry.name)) << entry.path;
        } else {
          ASSERT_TRUE(entry.parent->remove_empty_directory(entry.name)) << entry.path;
        }
      }
    }
    EXPECT_EQ(entries, unbounded.entries) << bound;
    // The held handles and the caller's copy of a parent handle at most.
    EXPECT_LE(most_open, bound) << bound;
    EXPECT_TRUE(fs::is_empty(root)) << bound;
  }
}

// A directory whose handle the walk let go on its way down is opened again
// from a held one on the way back up: renamed away and replaced by a link or
// by another directory meanwhile, it is not entered again, its error stands
// for the rest of its contents, and nothing beyond it is yielded.
TEST(ContentsFirstWalk, ADirectoryLetGoAndReplacedIsNotOpenedAgain) {
  for (const Replacement& c : replacements()) {
    TempDir dir;
    fs::create_directories(dir / "root/a/b/c");
    write_file(dir / "root/a/b/c/f", "");
    write_file(dir / "root/a/b/g", "");
    fs::create_directories(dir / "outside/c");
    write_file(dir / "outside/c/secret", "");
    write_file(dir / "outside/g", "");
    const fs::path root = dir / "root";

    // Two handles: the root's and the current directory's, so "a" and "b"
    // are let go once "c" is entered.
    ContentsFirstWalk walk(root, 2);
    Listing before;
    for (;;) {
      const auto next = walk.next();
      ASSERT_TRUE(next && *next) << c.name;
      before.emplace_back((*next)->path.native(), (*next)->type);
      if ((*next)->path == root / "a/b/c/f") {
        break;
      }
    }
    fs::rename(root / "a/b", dir / "moved");
    c.replace(root / "a/b", dir / "outside");

    Walked walked = walk_until_error(walk);
    // "g" may have come before "c" in the listing of "b".
    const Listing file_first{{(root / "a/b/c/f").native(), FileType::regular}};
    const Listing sibling_first{{(root / "a/b/g").native(), FileType::regular},
                                {(root / "a/b/c/f").native(), FileType::regular}};
    EXPECT_EQ(before, before.size() == 1 ? file_first : sibling_first) << c.name;
    EXPECT_EQ(walked.entries, Listing{}) << c.name;
    EXPECT_EQ(
        chain_of(walked.error),
        (std::vector<std::string>{
            "IO error for operation on " + (root / "a/b").native() + ": " + c.error, c.error}))
        << c.name;

    const Walked rest = walk_until_error(walk);
    EXPECT_EQ(rest.entries, (Listing{{(root / "a/b").native(), FileType::directory},
                                     {(root / "a").native(), FileType::directory},
                                     {root.native(), FileType::directory}}))
        << c.name;
    EXPECT_FALSE(rest.error) << c.name;
  }
}

} // namespace
} // namespace ombrel
