#include "temp_dir.hpp"

#include <ombrel/core/directory_handle.hpp>
#include <ombrel/patcher/install_tree.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

struct OpenTree {
  DirectoryHandle install;
  InstallTree tree;

  explicit OpenTree(const fs::path& dir)
      : install(DirectoryHandle::open(dir).value()), tree(install, dir) {}
};

// The name of a new entry in the place found, so the test sees which
// directory it really is.
void create_in(const InstallTree::Place& place) {
  ASSERT_TRUE(place.dir->open_file(place.name, O_WRONLY | O_CREAT | O_EXCL));
}

// A directory removed behind the run's back shows that a directory held open
// is not asked for again, while every new one still is.
TEST(InstallTree, MakesEachDirectoryOnce) {
  TempDir dir;
  OpenTree open(dir.path());
  ASSERT_TRUE(open.tree.place_of("a/b/one.bin", InstallTree::Missing::create).value());
  ASSERT_TRUE(fs::is_directory(dir / "a/b"));
  fs::remove(dir / "a/b");
  ASSERT_TRUE(open.tree.place_of("a/b/two.bin", InstallTree::Missing::create).value());
  EXPECT_FALSE(fs::exists(dir / "a/b"));
  ASSERT_TRUE(open.tree.place_of("a/c/three.bin", InstallTree::Missing::create).value());
  EXPECT_TRUE(fs::is_directory(dir / "a/c"));
}

TEST(InstallTree, FailureIsReturnedAndNotRemembered) {
  TempDir dir;
  OpenTree open(dir.path());
  test::write_file(dir / "f", "a file where a directory should be");
  struct Case {
    std::string_view path;
    std::string parent;
    int error_number;
  };
  const Case cases[] = {{"f/x.bin", "f", EEXIST}, {"f/g/x.bin", "f/g", ENOTDIR}};
  for (const Case& c : cases) {
    const auto refused = open.tree.place_of(c.path, InstallTree::Missing::create);
    ASSERT_FALSE(refused) << c.path;
    EXPECT_EQ(refused.error().chain(),
              (std::vector<std::string>{"create " + (dir / c.parent).native(),
                                        os_error(c.error_number).message()}));
    EXPECT_FALSE(open.tree.place_of(c.path, InstallTree::Missing::absent).value()) << c.path;
  }
  fs::remove(dir / "f");
  ASSERT_TRUE(open.tree.place_of("f/x.bin", InstallTree::Missing::create).value());
  EXPECT_TRUE(fs::is_directory(dir / "f"));
}

// Files go to the directory that was made, even once a link to another
// directory stands at its name.
TEST(InstallTree, ADirectoryHeldOpenIsNotLeftThroughALinkAtItsName) {
  TempDir dir;
  fs::create_directory(dir / "outside");
  OpenTree open(dir.path());
  ASSERT_TRUE(open.tree.place_of("sub/one.bin", InstallTree::Missing::create).value());
  fs::rename(dir / "sub", dir / "sub.moved");
  fs::create_directory_symlink(dir / "outside", dir / "sub");
  const auto place = open.tree.place_of("sub/two.bin", InstallTree::Missing::create).value();
  create_in(*place);
  EXPECT_TRUE(fs::exists(dir / "sub.moved/two.bin"));
  EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

// A link on the way is followed when it and every directory before it
// belong to this run's user or root, and refused, by name, otherwise.
TEST(InstallTree, ALinkIsFollowedOnlyWhenOwnedByThisUserOrRoot) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving files to another user needs root";
  }
  constexpr uid_t k_other = 65534;
  struct Case {
    std::string_view name;
    bool link_is_others;
    bool folder_is_others;
    std::string error;
  };
  const Case cases[] = {
      {"ours", false, false, ""},
      {"link of another user", true, false,
       "not following symbolic link {dir}/shared/data: it is owned by user 65534, neither this "
       "run's user nor root"},
      {"in a folder of another user", false, true,
       "not following symbolic link {dir}/shared/data: the directory {dir}/shared on the way to "
       "it is owned by user 65534, neither this run's user nor root"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    fs::create_directories(dir / "shared");
    fs::create_directories(dir / "elsewhere");
    fs::create_directory_symlink(dir / "elsewhere", dir / "shared/data");
    ASSERT_EQ(::lchown((dir / "shared/data").c_str(), c.link_is_others ? k_other : 0, 0), 0);
    ASSERT_EQ(::chown((dir / "shared").c_str(), c.folder_is_others ? k_other : 0, 0), 0);
    OpenTree open(dir.path());
    for (const auto missing : {InstallTree::Missing::create, InstallTree::Missing::absent}) {
      const auto place = open.tree.place_of("shared/data/x.bin", missing);
      if (c.error.empty()) {
        ASSERT_TRUE(place && *place) << c.name;
        create_in(**place);
        EXPECT_TRUE(fs::exists(dir / "elsewhere/x.bin")) << c.name;
        fs::remove(dir / "elsewhere/x.bin");
        continue;
      }
      ASSERT_FALSE(place) << c.name;
      std::string expected = c.error;
      for (std::size_t at; (at = expected.find("{dir}")) != std::string::npos;) {
        expected.replace(at, 5, dir.path().native());
      }
      EXPECT_EQ(place.error().chain(), std::vector<std::string>{expected}) << c.name;
    }
  }
}

} // namespace
} // namespace ombrel
