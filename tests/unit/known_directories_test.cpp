#include "temp_dir.hpp"

#include <ombrel/patcher/known_directories.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// A directory removed behind the run's back shows that a known parent is
// not asked for again, while every new parent still is.
TEST(KnownDirectories, MakesEachParentOnce) {
  TempDir dir;
  KnownDirectories directories;
  ASSERT_TRUE(directories.ensure_parent(dir / "a/b/one.bin"));
  ASSERT_TRUE(fs::is_directory(dir / "a/b"));
  fs::remove(dir / "a/b");
  ASSERT_TRUE(directories.ensure_parent(dir / "a/b/two.bin"));
  EXPECT_FALSE(fs::exists(dir / "a/b"));
  ASSERT_TRUE(directories.ensure_parent(dir / "a/c/three.bin"));
  EXPECT_TRUE(fs::is_directory(dir / "a/c"));
}

TEST(KnownDirectories, FailureIsReturnedAndNotRemembered) {
  TempDir dir;
  KnownDirectories directories;
  test::write_file(dir / "f", "a file where a directory should be");
  const auto refused = directories.ensure_parent(dir / "f/x.bin");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().chain(), (std::vector<std::string>{"create " + (dir / "f").native(),
                                                               os_error(EEXIST).message()}));
  fs::remove(dir / "f");
  ASSERT_TRUE(directories.ensure_parent(dir / "f/x.bin"));
  EXPECT_TRUE(fs::is_directory(dir / "f"));
}

} // namespace
} // namespace ombrel
