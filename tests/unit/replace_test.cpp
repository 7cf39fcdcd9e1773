#include "temp_dir.hpp"

#include <ombrel/core/directory_handle.hpp>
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

// The install directory held open, and the slot of game.bin in it.
struct HeldSlot {
  DirectoryHandle dir;
  FileSlot slot;

  explicit HeldSlot(const TempDir& temp, std::string part_name = std::string(k_part_name))
      : dir(DirectoryHandle::open(temp.path()).value()) {
    slot = FileSlot{.dir = &dir,
                    .name = "game.bin",
                    .part_name = part_name,
                    .target = temp / "game.bin",
                    .part = temp / part_name};
  }
  HeldSlot(const HeldSlot&) = delete;
  HeldSlot& operator=(const HeldSlot&) = delete;

  [[nodiscard]] FileMetadata part_status() const { return link_metadata(slot.part).value(); }
};

TEST(ReplaceWithPartFile, PartTakesThePlaceOfWhateverStandsThere) {
  enum class Before { nothing, file, link_to_file, dangling_link };
  for (const Before before :
       {Before::nothing, Before::file, Before::link_to_file, Before::dangling_link}) {
    TempDir dir;
    const HeldSlot held(dir);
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
    ASSERT_TRUE(replace_with_part_file(held.slot, held.part_status())) << static_cast<int>(before);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target))) << static_cast<int>(before);
    EXPECT_EQ(read_file(target), "new contents");
    EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
    EXPECT_EQ(read_file(dir / "elsewhere"), "linked");
  }
}

TEST(ReplaceWithPartFile, DirectoryAtTargetKeepsThePart) {
  TempDir dir;
  const HeldSlot held(dir);
  const fs::path target = dir / "game.bin";
  fs::create_directory(target);
  write_file(dir / k_part_name, "verified");
  const auto replaced = replace_with_part_file(held.slot, held.part_status());
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().chain(),
            (std::vector<std::string>{"remove " + target.native(), os_error(EISDIR).message()}));
  EXPECT_EQ(read_file(dir / k_part_name), "verified");
  EXPECT_TRUE(fs::is_directory(target));
}

TEST(ReplaceWithPartFile, MissingPartNamesTargetThenPart) {
  TempDir dir;
  const HeldSlot held(dir, "gone\xff.part");
  const auto replaced = replace_with_part_file(held.slot, link_metadata(dir.path()).value());
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().chain(),
            (std::vector<std::string>{"replace " + (dir / "game.bin").native() + " with " +
                                          display_path(dir / "gone\xff.part"),
                                      os_error(ENOENT).message()}));
}

// Only a name moves: a file put under the part's name after the check would
// take the target's place. It is taken away again and the job fails.
TEST(ReplaceWithPartFile, AnotherFileUnderThePartNameIsTakenAwayAgain) {
  TempDir dir;
  const HeldSlot held(dir);
  write_file(dir / "checked", "verified");
  write_file(dir / k_part_name, "a racer's");
  write_file(dir / "game.bin", "old");
  const auto replaced = replace_with_part_file(held.slot, link_metadata(dir / "checked").value());
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().chain(),
            (std::vector<std::string>{
                "replace " + (dir / "game.bin").native() + " with " + (dir / k_part_name).native(),
                "another file took the place of the checked part file; it was removed"}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "game.bin")));
  EXPECT_EQ(read_file(dir / "checked"), "verified");
}

// A directory renamed in under the part's name cannot be taken away as a
// file: the report says it is still there rather than that it was removed.
TEST(ReplaceWithPartFile, AnotherDirectoryUnderThePartNameIsReportedAsLeft) {
  TempDir dir;
  const HeldSlot held(dir);
  write_file(dir / "checked", "verified");
  fs::create_directory(dir / k_part_name);
  write_file(dir / k_part_name / "inside", "a racer's");
  const auto replaced = replace_with_part_file(held.slot, link_metadata(dir / "checked").value());
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().chain(),
            (std::vector<std::string>{
                "replace " + (dir / "game.bin").native() + " with " + (dir / k_part_name).native(),
                "another file took the place of the checked part file and stays there",
                "remove " + (dir / "game.bin").native(), os_error(EISDIR).message()}));
  EXPECT_TRUE(fs::is_directory(dir / "game.bin"));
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
    ASSERT_TRUE(apply_executable_flag(held, c.executable, fd_metadata(held).value()));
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
  const FileMetadata status = fd_metadata(held).value();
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
