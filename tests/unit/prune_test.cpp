#include "temp_dir.hpp"

#include <ombrel/core/directory_handle.hpp>
#include <ombrel/core/posix_path.hpp>
#include <ombrel/patcher/prune.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

using Lines = std::vector<std::string>;

// A reporter whose lines are kept for the test; `on_line` runs after each
// line is kept, to change the tree at a known point of the walk.
class CapturedProgress {
public:
  explicit CapturedProgress(bool json = false)
      : progress(json, [this](std::string_view line) {
          m_lines.emplace_back(line);
          if (on_line) {
            on_line(line);
          }
        }) {}
  CapturedProgress(const CapturedProgress&) = delete;
  CapturedProgress& operator=(const CapturedProgress&) = delete;

  // Walk order is the operating system's, so lines are compared as a set.
  [[nodiscard]] Lines sorted_lines() const {
    Lines lines = m_lines;
    std::ranges::sort(lines);
    return lines;
  }

  Progress progress;
  std::function<void(std::string_view)> on_line;

private:
  Lines m_lines;
};

// Every entry below `root`, relative: directories end in "/", symbolic links
// in "@". Links are not followed.
std::set<std::string> tree_of(const fs::path& root) {
  std::set<std::string> tree;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    std::string name = entry.path().lexically_relative(root).native();
    if (entry.is_symlink()) {
      name += "@";
    } else if (entry.is_directory()) {
      name += "/";
    }
    tree.insert(std::move(name));
  }
  return tree;
}

// Regular files (with their directories) and empty directories (ending in "/").
void make_tree(const fs::path& root, const std::vector<std::string>& entries) {
  fs::create_directories(root);
  for (const std::string& entry : entries) {
    if (entry.ends_with('/')) {
      fs::create_directories(root / entry);
    } else {
      fs::create_directories((root / entry).parent_path());
      write_file(root / entry, entry);
    }
  }
}

Status prune(const fs::path& install_dir, const std::set<std::string>& expected_paths,
             CapturedProgress& captured, const std::set<FileIdentity>& expected_files = {}) {
  const DirectoryHandle install = OMBREL_TRY(DirectoryHandle::open(install_dir));
  return prune_unknown_files(install, install_dir, expected_paths, expected_files,
                             captured.progress);
}

std::vector<std::string> chain_of(const Status& status) {
  return status ? std::vector<std::string>{} : status.error().chain();
}

TEST(PruneUnknownFiles, RemovesUnlistedFilesThenTheDirectoriesLeftEmpty) {
  TempDir dir;
  const fs::path install = dir / "game";
  make_tree(install, {"readme.txt", "bin/game", "bin/extra.dll", "extra.txt", "old/x.bin",
                      "a/b/c/deep.dat", "bad\xff.txt", "was/empty/before/", "bin/empty/"});
  CapturedProgress captured;

  const Status pruned = prune(install, {"bin/game", "readme.txt", "missing/file"}, captured);

  ASSERT_TRUE(pruned) << pruned.error().message();
  EXPECT_EQ(tree_of(install), (std::set<std::string>{"bin/", "bin/game", "readme.txt"}));
  // Directories go without a line of their own; a name that is not valid
  // UTF-8 is reported with U+FFFD in its place.
  EXPECT_EQ(captured.sorted_lines(),
            (Lines{"prune    a/b/c/deep.dat\n", "prune    bad\xEF\xBF\xBD.txt\n",
                   "prune    bin/extra.dll\n", "prune    extra.txt\n", "prune    old/x.bin\n"}));
}

TEST(PruneUnknownFiles, ReportsEachRemovalAsALineOrAMessageEvent) {
  struct Case {
    bool json;
    Lines lines;
  };
  const Case cases[] = {
      {false, {"prune    extra.txt\n", "prune    old/x.bin\n"}},
      {true,
       {R"({"line":"prune    extra.txt","type":"message"})"
        "\n",
        R"({"line":"prune    old/x.bin","type":"message"})"
        "\n"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    make_tree(dir.path(), {"extra.txt", "old/x.bin", "empty/"});
    CapturedProgress captured(c.json);
    ASSERT_TRUE(prune(dir.path(), {}, captured));
    EXPECT_EQ(captured.sorted_lines(), c.lines) << "json " << c.json;
    EXPECT_TRUE(fs::is_empty(dir.path()));
  }
}

TEST(PruneUnknownFiles, ProtectedNamesStayWhereverTheyAre) {
  struct Case {
    std::string path;
    bool stays;
  };
  const Case cases[] = {
      {".git/config", true},
      {"sub/.git/", true},
      {"target/release/game", true},
      {"sub/.DS_Store", true},
      {"node_modules/pkg/index.js", true},
      {".ombrel-patch/state.json", true},
      {".ombrel-launcher/cache.bin", true},
      {"launcher.dat", true},
      {"tools/ombrel-patcher", true},
      {"ombrel-bootstrap/bin/run", true},
      {"options.cfg", true},
      {"deep/er/options.cfg", true},
      {"profiles/main/x.cfg", true},
      {"profiles/empty/", true},
      {"characterlist_x", true},
      {"maps/x.bin.part", true},
      // Near misses: every comparison is exact.
      {"Target/release/game", false},
      {".gitignore", false},
      {"Options.cfg", false},
      {"characterlist.txt", false},
      {"maps/x.part.bak", false},
      {"x.bin.part/inner", false},
  };
  TempDir dir;
  std::vector<std::string> entries;
  Lines removed;
  for (const Case& c : cases) {
    entries.push_back(c.path);
    if (!c.stays) {
      removed.push_back("prune    " + c.path + "\n");
    }
  }
  std::ranges::sort(removed);
  make_tree(dir.path(), entries);
  CapturedProgress captured;

  ASSERT_TRUE(prune(dir.path(), {}, captured));

  EXPECT_EQ(captured.sorted_lines(), removed);
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(dir / c.path), c.stays) << c.path;
  }
  // Directories that lost everything went; those holding a protected name
  // stayed, and so did one whose own name is a part file's.
  EXPECT_FALSE(fs::exists(dir / "Target"));
  for (const char* kept : {"sub", "tools", "deep/er", "maps", "x.bin.part"}) {
    EXPECT_TRUE(fs::is_directory(dir / kept)) << kept;
  }
}

TEST(PruneUnknownFiles, LinksAreNeitherFollowedNorRemoved) {
  TempDir dir;
  make_tree(dir / "outside", {"secret", "folder/inner"});
  const fs::path install = dir / "game";
  fs::create_directories(install / "only_link");
  fs::create_symlink(dir / "outside/secret", install / "to_file");
  fs::create_directory_symlink(dir / "outside/folder", install / "to_dir");
  fs::create_symlink(dir / "nowhere", install / "dangling");
  fs::create_symlink(dir / "outside/secret", install / "only_link/link");
  CapturedProgress captured;

  ASSERT_TRUE(prune(install, {}, captured));

  EXPECT_EQ(captured.sorted_lines(), Lines{});
  EXPECT_EQ(tree_of(install), (std::set<std::string>{"dangling@", "only_link/", "only_link/link@",
                                                     "to_dir@", "to_file@"}));
  EXPECT_EQ(tree_of(dir / "outside"), (std::set<std::string>{"folder/", "folder/inner", "secret"}));
}

TEST(PruneUnknownFiles, InstallInsideAProtectedDirectoryPrunesNothing) {
  TempDir dir;
  const fs::path install = dir / "srv/target/game";
  make_tree(install, {"extra.txt", "old/x.bin", "empty/"});
  const std::set<std::string> before = tree_of(install);
  CapturedProgress captured;

  ASSERT_TRUE(prune(install, {}, captured));

  EXPECT_EQ(tree_of(install), before);
  EXPECT_EQ(captured.sorted_lines(), Lines{});
}

TEST(PruneUnknownFiles, InstallDirectoryMayBeSpelledOrLinkedAnyWay) {
  for (const char* spelling : {"real", "real/", "real//", "real/.", "link", "link/"}) {
    TempDir dir;
    make_tree(dir / "real", {"keep.txt", "sub/drop.txt", "empty/"});
    fs::create_directory_symlink(dir / "real", dir / "link");
    CapturedProgress captured;

    const Status pruned = prune(dir / spelling, {"keep.txt"}, captured);

    ASSERT_TRUE(pruned) << spelling << ": " << pruned.error().message();
    EXPECT_EQ(captured.sorted_lines(), Lines{"prune    sub/drop.txt\n"}) << spelling;
    EXPECT_EQ(tree_of(dir / "real"), std::set<std::string>{"keep.txt"}) << spelling;
    EXPECT_TRUE(fs::is_symlink(dir / "link")) << spelling;
  }
}

// On a file system that ignores case, planning finds "readme.txt" through the
// manifest's "README.txt" and notes the identity of that one file. A second
// name of it, a hard link, stays with it: removing whichever name comes
// first would take the listed file when that is the name met first.
TEST(PruneUnknownFiles, ListedFileUnderAnotherSpellingStays) {
  TempDir dir;
  const fs::path install = dir / "game";
  make_tree(install, {"readme.txt", "copy.txt"});
  write_file(install / "copy.txt", "readme.txt");
  const Result<FileMetadata> planned = link_metadata(install / "readme.txt");
  ASSERT_TRUE(planned);
  CapturedProgress captured;

  ASSERT_TRUE(prune(install, {"README.txt"}, captured, {{planned->device, planned->inode}}));

  EXPECT_EQ(tree_of(install), std::set<std::string>{"readme.txt"});
  EXPECT_EQ(captured.sorted_lines(), Lines{"prune    copy.txt\n"});

  fs::create_hard_link(install / "readme.txt", install / "linked.txt");
  CapturedProgress linked;

  ASSERT_TRUE(prune(install, {"README.txt"}, linked, {{planned->device, planned->inode}}));

  EXPECT_EQ(tree_of(install), (std::set<std::string>{"linked.txt", "readme.txt"}));
  EXPECT_EQ(linked.sorted_lines(), Lines{});
}

// Another user renames the directory being pruned away and puts a link to an
// outside directory with the same names in its place: the walk goes on in
// the directory it listed, and the link is neither followed nor removed.
TEST(PruneUnknownFiles, ALinkSwappedInForAListedDirectoryIsNotFollowed) {
  TempDir dir;
  const fs::path install = dir / "game";
  make_tree(install, {"d/f1", "d/f2"});
  make_tree(dir / "outside", {"f1", "f2"});
  CapturedProgress captured;
  captured.on_line = [&](std::string_view) {
    if (!fs::exists(install / "moved")) {
      fs::rename(install / "d", install / "moved");
      fs::create_directory_symlink(dir / "outside", install / "d");
    }
  };

  const Status pruned = prune(install, {}, captured);

  EXPECT_EQ(chain_of(pruned), std::vector<std::string>{os_error(ENOTDIR).message()});
  EXPECT_EQ(captured.sorted_lines(), (Lines{"prune    d/f1\n", "prune    d/f2\n"}));
  EXPECT_EQ(tree_of(install), (std::set<std::string>{"d@", "moved/"}));
  EXPECT_EQ(tree_of(dir / "outside"), (std::set<std::string>{"f1", "f2"}));
}

TEST(PruneUnknownFiles, DirectoryThatCannotBeListedStopsWithTheWalkersError) {
  TempDir dir;
  make_tree(dir.path(), {"x/f", "y/f"});
  // Running as root, permission bits do not stop a listing; a directory that
  // is a file by the time the walk enters it fails to open all the same.
  fs::path entered;
  fs::path other;
  CapturedProgress captured;
  captured.on_line = [&](std::string_view line) {
    entered = dir / (line.starts_with("prune    x/") ? "x" : "y");
    other = dir / (entered == dir / "x" ? "y" : "x");
    fs::remove_all(other);
    write_file(other, "");
  };

  const Status pruned = prune(dir.path(), {}, captured);

  const std::string not_directory = os_error(ENOTDIR).message();
  EXPECT_EQ(chain_of(pruned), (std::vector<std::string>{"IO error for operation on " +
                                                            other.native() + ": " + not_directory,
                                                        not_directory}));
  EXPECT_EQ(captured.sorted_lines(), Lines{"prune    " + entered.filename().native() + "/f\n"});
  EXPECT_FALSE(fs::exists(entered));
  EXPECT_TRUE(fs::is_regular_file(other));
}

// Leaves the process no free file descriptor while it lives: the soft limit
// drops to the lowest descriptor not in use. Unlike permission bits, this
// stops an open even for root.
class NoFreeDescriptors {
public:
  NoFreeDescriptors() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &m_saved), 0);
    const int lowest_free = ::open("/", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit tight = m_saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;
  ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &m_saved); }

private:
  rlimit m_saved{};
};

// The hook runs after the line "prune    d/f" and before d/f is removed; the
// walk yields d right after that.
TEST(PruneUnknownFiles, FailureAfterTheWalkEndsPruning) {
  enum class Trigger { file_vanishes, no_descriptor_for_emptiness_test };
  struct Case {
    Trigger trigger;
    std::vector<std::string> chain;
  };
  TempDir dir;
  const fs::path file = dir / "d/f";
  const Case cases[] = {
      {Trigger::file_vanishes, {"remove " + file.native(), os_error(ENOENT).message()}},
      // Opening the directory for its emptiness test fails with the bare
      // system error.
      {Trigger::no_descriptor_for_emptiness_test, {os_error(EMFILE).message()}},
  };
  for (const Case& c : cases) {
    make_tree(dir.path(), {"d/f"});
    std::optional<NoFreeDescriptors> no_descriptors;
    CapturedProgress captured;
    captured.on_line = [&](std::string_view) {
      if (c.trigger == Trigger::file_vanishes) {
        fs::remove(file);
      } else {
        no_descriptors.emplace();
      }
    };

    const Status pruned = prune(dir.path(), {}, captured);
    no_descriptors.reset();

    EXPECT_EQ(chain_of(pruned), c.chain);
    EXPECT_EQ(captured.sorted_lines(), Lines{"prune    d/f\n"});
    EXPECT_EQ(tree_of(dir.path()), std::set<std::string>{"d/"});
    fs::remove_all(dir / "d");
  }
}

} // namespace
} // namespace ombrel
