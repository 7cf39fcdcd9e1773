#include "temp_dir.hpp"

#include <ombrel/core/posix_file.hpp>
#include <ombrel/core/utf8.hpp>
#include <ombrel/patcher/replace.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using test::mode_of;
using test::read_file;
using test::TempDir;
using test::write_file;

constexpr std::string_view k_part_name = "game.bin.0123456789ab.part";

TEST(ReplaceWithPartFile, PartTakesThePlaceOfWhateverResolves) {
  enum class Before { nothing, file, link_to_file, dangling_link };
  for (const Before before :
       {Before::nothing, Before::file, Before::link_to_file, Before::dangling_link}) {
    TempDir dir;
    KnownDirectories directories;
    const fs::path target = dir / "game.bin";
    const fs::path part = dir / k_part_name;
    write_file(part, "new contents");
    write_file(dir / "elsewhere", "linked");
    switch (before) {
    case Before::nothing:
      break;
    case Before::file:
      write_file(target, "old");
      break;
    case Before::link_to_file:
      fs::create_symlink(dir / "elsewhere", target);
      break;
    case Before::dangling_link:
      fs::create_symlink(dir / "nowhere", target);
      break;
    }
    ASSERT_TRUE(replace_with_part_file(part, target, directories)) << static_cast<int>(before);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target))) << static_cast<int>(before);
    EXPECT_EQ(read_file(target), "new contents");
    EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
    EXPECT_EQ(read_file(dir / "elsewhere"), "linked");
  }
}

TEST(ReplaceWithPartFile, CreatesTheTargetDirectory) {
  TempDir dir;
  KnownDirectories directories;
  write_file(dir / k_part_name, "x");
  ASSERT_TRUE(replace_with_part_file(dir / k_part_name, dir / "new/sub/game.bin", directories));
  EXPECT_EQ(read_file(dir / "new/sub/game.bin"), "x");
}

TEST(ReplaceWithPartFile, DirectoryAtTargetKeepsThePart) {
  TempDir dir;
  KnownDirectories directories;
  const fs::path target = dir / "game.bin";
  fs::create_directory(target);
  write_file(dir / k_part_name, "verified");
  const auto replaced = replace_with_part_file(dir / k_part_name, target, directories);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().chain(),
            (std::vector<std::string>{"remove " + target.native(), os_error(EISDIR).message()}));
  EXPECT_EQ(read_file(dir / k_part_name), "verified");
  EXPECT_TRUE(fs::is_directory(target));
}

TEST(ReplaceWithPartFile, TargetWithATrailingSeparatorIsNoDirectoryToCreate) {
  TempDir dir;
  KnownDirectories directories;
  const fs::path target = dir / "game.bin/";
  write_file(dir / k_part_name, "verified");
  const auto replaced = replace_with_part_file(dir / k_part_name, target, directories);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().chain(),
            (std::vector<std::string>{"replace " + target.native() + " with " +
                                          (dir / k_part_name).native(),
                                      os_error(ENOTDIR).message()}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "game.bin")));
  EXPECT_EQ(read_file(dir / k_part_name), "verified");
}

TEST(ReplaceWithPartFile, MissingPartNamesTargetThenPart) {
  TempDir dir;
  KnownDirectories directories;
  const fs::path part = dir / "gone\xff.part";
  const auto replaced = replace_with_part_file(part, dir / "game.bin", directories);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().chain(),
            (std::vector<std::string>{"replace " + (dir / "game.bin").native() + " with " +
                                          display_path(part),
                                      os_error(ENOENT).message()}));
}

TEST(ApplyExecutableFlag, SetsOrClearsOnlyTheExecuteBits) {
  struct Case {
    mode_t before;
    bool executable;
    mode_t after;
  };
  constexpr Case cases[] = {
      {0644, true, 0755},    {0755, false, 0644},  {0700, true, 0711},
      {04755, false, 04644}, {0600, false, 0600},  {0755, true, 0755},
      {02751, true, 02751},  {01604, true, 01715}, {0111, false, 0000},
  };
  TempDir dir;
  for (const Case& c : cases) {
    write_file(dir / "file", "");
    ASSERT_EQ(::chmod((dir / "file").c_str(), c.before), 0);
    ASSERT_TRUE(apply_executable_flag(dir / "file", c.executable));
    EXPECT_EQ(mode_of(dir / "file"), c.after) << std::oct << c.before << " " << c.executable;

    // A freshly installed file gets its bits through the handle it was
    // written with, from the metadata read through that handle.
    ASSERT_EQ(::chmod((dir / "file").c_str(), c.before), 0);
    const UniqueFd held = open_fd(dir / "file", O_RDONLY).value();
    ASSERT_TRUE(apply_executable_flag(held, c.executable, fd_status(held).value()));
    EXPECT_EQ(mode_of(dir / "file"), c.after) << std::oct << c.before << " " << c.executable;
  }
}

// The bits go to the file held open, never to whatever was put at its path
// since: a link there could lead out of the install.
TEST(ApplyExecutableFlag, HeldFileIsTheOneChanged) {
  TempDir dir;
  write_file(dir / "installed", "");
  fs::permissions(dir / "installed", fs::perms(0644));
  const UniqueFd held = open_fd(dir / "installed", O_RDONLY).value();
  const FileStatus status = fd_status(held).value();
  write_file(dir / "outside", "");
  fs::permissions(dir / "outside", fs::perms(0644));
  fs::rename(dir / "installed", dir / "moved");
  fs::create_symlink("outside", dir / "installed");

  ASSERT_TRUE(apply_executable_flag(held, true, status));
  EXPECT_EQ(mode_of(dir / "moved"), 0755);
  EXPECT_EQ(mode_of(dir / "outside"), 0644);
}

TEST(ApplyExecutableFlag, FollowsLinks) {
  TempDir dir;
  write_file(dir / "real", "");
  fs::permissions(dir / "real", fs::perms(0644));
  fs::create_symlink("real", dir / "link");
  ASSERT_TRUE(apply_executable_flag(dir / "link", true));
  EXPECT_EQ(mode_of(dir / "real"), 0755);
}

TEST(ApplyExecutableFlag, ErrorIsTheBareSystemError) {
  TempDir dir;
  const auto applied = apply_executable_flag(dir / "missing", true);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().chain(), std::vector<std::string>{os_error(ENOENT).message()});
}

} // namespace
} // namespace ombrel
