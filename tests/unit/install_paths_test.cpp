/*
 * Checks the path classifiers against one table of cases. Each row holds a path and the answers
 * expected from the tooling, bootstrap, player-owned and resume-part checks. The first test runs
 * every classifier on every row and expects is_publish_ignored_path to agree with
 * is_local_player_path each time. The second test feeds single names to is_player_owned_component,
 * showing that a match must cover the whole component and that case matters.
 */
#include <ombrel/core/install_paths.hpp>

#include <gtest/gtest.h>

#include <string_view>

namespace ombrel {
namespace {

// One table row. The player column is checked against two functions, so the table has no separate
// publish-ignored column.
struct Case {
  std::string_view path;
  bool tooling;
  bool bootstrap;
  bool player;
  bool part;
};

// tooling, bootstrap, player-owned, part file
constexpr Case k_cases[] = {
    {"a/.git/config", true, false, false, false},
    {"node_modules/x/y.js", true, false, false, false},
    {"sub/.DS_Store", true, false, false, false},
    {"game/.ombrel-patch/state.json", true, false, false, false},
    {".ombrel-launcher", true, false, false, false},
    {"/srv/target/game/readme.txt", true, false, false, false},
    {"a//target/", true, false, false, false},
    {"./target", true, false, false, false},
    {"../target/..", true, false, false, false},
    {"a/.gitignore", false, false, false, false},
    {"targets/x", false, false, false, false},
    {"Target/x", false, false, false, false},
    {".GIT/config", false, false, false, false},
    // Invalid bytes become U+FFFD, so the name is not "target" with a byte
    // dropped.
    {"target\xff/x", false, false, false, false},
    {"OmbrelLauncher.exe", false, true, false, false},
    {"tools/ombrel-patcher", false, true, false, false},
    {"ombrel-bootstrap/lib/x.so", false, true, false, false},
    {"launcher.dat", false, true, false, false},
    {"ZVKOmbrelLauncher.AppImage", false, true, false, false},
    {"ombrel-patcher.exe.old", false, false, false, false},
    {"profiles/main/x.cfg", false, false, true, false},
    {"characterlist_abc.txt", false, false, true, false},
    {"characterlist_", false, false, true, false},
    // The prefix is tested on the text form, where the invalid byte comes
    // after it.
    {"characterlist_\xff", false, false, true, false},
    {"logs/ui.log", false, false, true, false},
    {"local_machine_options.iff", false, false, true, false},
    {"characterlist.txt", false, false, false, false},
    {"Options.cfg", false, false, false, false},
    {"UI.log", false, false, false, false},
    {"options.cfg\xff", false, false, false, false},
    {"maps/x.bin.part", false, false, false, true},
    {".part", false, false, false, true},
    {"maps/x.bin.part/", false, false, false, true},
    {"maps/x.bin.part/.", false, false, false, true},
    {"maps/x.bin.part/inner", false, false, false, false},
    {"x.part.bak", false, false, false, false},
    {"x.PART", false, false, false, false},
    {"part", false, false, false, false},
    {"maps/x\xff.part", false, false, false, false},
    {"maps/x.part/..", false, false, false, false},
    {"profiles/x.part", false, false, true, true},
    {"target/ombrel-patcher/options.cfg", true, true, true, false},
    {".", false, false, false, false},
    {"..", false, false, false, false},
    {"/", false, false, false, false},
    {"", false, false, false, false},
};

// A failure prints the path, so a failing row can be found among the several checked per row.
TEST(Classify, PathsAgainstEveryList) {
  for (const Case& c : k_cases) {
    // The path is built from the raw bytes of the view, so rows with an invalid byte reach the
    // classifiers unchanged.
    const std::filesystem::path path(c.path);
    EXPECT_EQ(is_tooling_path(path), c.tooling) << c.path;
    EXPECT_EQ(is_bootstrap_path(path), c.bootstrap) << c.path;
    EXPECT_EQ(is_local_player_path(path), c.player) << c.path;
    // There is no column of its own, so any path on which publish-ignored and local-player differ
    // fails here.
    EXPECT_EQ(is_publish_ignored_path(path), c.player) << c.path;
    EXPECT_EQ(is_resume_part_file(path), c.part) << c.path;
  }
}

// "characterlist_" acts as a prefix: it matches with an empty or any following text, but not
// without the underscore or after a leading character. Strings holding a slash are not one
// component and fail, as does the empty name.
TEST(Classify, PlayerOwnedComponentIsOneWholeName) {
  struct ComponentCase {
    std::string_view component;
    bool owned;
  };
  // Each row gives one name and whether it counts as player-owned.
  constexpr ComponentCase cases[] = {
      {"profiles", true},
      {".lock", true},
      {"custom.cfg", true},
      {"hitch_diag.txt", true},
      {"launcher-log.txt", true},
      {"characterlist_", true},
      {"characterlist_x", true},
      {"characterlist", false},
      {"xcharacterlist_", false},
      {"Profiles", false},
      {"profiles/x", false},
      {"x/options.cfg", false},
      {"", false},
  };
  // The component is streamed into the failure message so a failing row is named.
  for (const ComponentCase& c : cases) {
    EXPECT_EQ(is_player_owned_component(c.component), c.owned) << c.component;
  }
}

} // namespace
} // namespace ombrel
