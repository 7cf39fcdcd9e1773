#include "scripted_fetcher.hpp"
#include "temp_dir.hpp"

#include <ombrel/core/manifest.hpp>
#include <ombrel/patcher/run.hpp>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace ombrel {
namespace {

namespace fs = std::filesystem;
using test::answer;
using test::ScriptedFetcher;
using test::TempDir;
using Lines = std::vector<std::string>;
using Strings = std::vector<std::string>;
// Every file below a directory: its relative path, and its contents followed
// by " [x]" when its owner may execute it.
using Tree = std::map<std::string, std::string>;
using Requests = std::vector<std::pair<std::string, std::optional<std::string>>>;

constexpr std::string_view k_server = "http://patch.test/base";
const std::string k_game = "0123456789";
const std::string k_game_sha256 =
    "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882";
const std::string k_alpha = "alpha";
const std::string k_alpha_sha256 =
    "8ed3f6ad685b959ead7022518e1af76cd816f8e8ec7ccdda1ed4018e8f2223f8";
const std::string k_manifest_address = std::string(k_server) + "/channels/live.json";
const std::string k_game_address = std::string(k_server) + "/blobs/" + k_game_sha256;
const std::string k_alpha_address = std::string(k_server) + "/blobs/" + k_alpha_sha256;
const std::string k_game_part = "bin/game." + k_game_sha256.substr(0, 12) + ".part";
// Stands for the state file, whose contents carry the time of the run.
const std::string k_state = "(state)";

// The release every case installs: an executable and a data file.
std::string release_document() {
  Manifest manifest;
  manifest.schema = 1;
  manifest.app_id = "game";
  manifest.channel = "live";
  manifest.version = "1.0.0";
  manifest.created_unix = 1700000000;
  manifest.files["bin/game"] = {.size = k_game.size(), .sha256 = k_game_sha256, .executable = true};
  manifest.files["data/a.txt"] = {
      .size = k_alpha.size(), .sha256 = k_alpha_sha256, .executable = false};
  return manifest_document(manifest, std::nullopt);
}

Tree tree_of(const fs::path& dir) {
  Tree tree;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) {
      continue;
    }
    const std::string path = fs::relative(entry.path(), dir).generic_string();
    if (path == ".ombrel-patch/state.json") {
      tree[path] = k_state;
      continue;
    }
    const bool executable =
        (fs::status(entry.path()).permissions() & fs::perms::owner_exec) != fs::perms::none;
    tree[path] = test::read_file(entry.path()) + (executable ? " [x]" : "");
  }
  return tree;
}

void plant(const fs::path& dir, const Tree& files) {
  for (const auto& [path, contents] : files) {
    fs::create_directories((dir / path).parent_path());
    test::write_file(dir / path, contents);
  }
}

// Whole runs, every stage in order, against a scripted server: what the run
// asks, says and leaves in the install.
TEST(Run, WholeRunsAgainstAScriptedServer) {
  struct Case {
    std::string_view name;
    Tree before;
    std::map<std::string, test::Answer> routes;
    bool prune = false;
    std::optional<std::string> trusted_public_key;
    Requests requests;
    Lines lines;
    Strings error;
    Tree after;
  };
  const auto manifest = answer(200, release_document());
  const Tree installed = {{"bin/game", k_game + " [x]"}, {"data/a.txt", k_alpha}};
  const auto with_state = [](Tree tree) {
    tree[".ombrel-patch/state.json"] = k_state;
    return tree;
  };
  const std::vector<Case> cases = {
      {"fresh install",
       {},
       {{k_manifest_address, manifest},
        {k_game_address, answer(200, k_game)},
        {k_alpha_address, answer(200, k_alpha)}},
       false,
       std::nullopt,
       {{k_manifest_address, std::nullopt},
        {k_game_address, std::nullopt},
        {k_alpha_address, std::nullopt}},
       {"warning: manifest is unsigned\n", "download bin/game\n",
        "downloaded 10 bytes (10 this run)\n", "download data/a.txt\n",
        "downloaded 5 bytes (5 this run)\n",
        "patched 'live' to version '1.0.0' (2 changed files)\n"},
       {},
       with_state(installed)},
      {"repair of a damaged file; a matching one only gets its bits",
       {{"bin/game", "0123456780"}, {"data/a.txt", k_alpha}},
       {{k_manifest_address, manifest}, {k_game_address, answer(200, k_game)}},
       false,
       std::nullopt,
       {{k_manifest_address, std::nullopt}, {k_game_address, std::nullopt}},
       {"warning: manifest is unsigned\n", "ok       data/a.txt\n", "download bin/game\n",
        "downloaded 10 bytes (10 this run)\n",
        "patched 'live' to version '1.0.0' (1 changed files)\n"},
       {},
       with_state(installed)},
      {"resume of a part file",
       {{k_game_part, "0123"}, {"data/a.txt", k_alpha}},
       {{k_manifest_address, manifest}, {k_game_address, answer(206, "456789")}},
       false,
       std::nullopt,
       {{k_manifest_address, std::nullopt}, {k_game_address, "bytes=4-"}},
       {"warning: manifest is unsigned\n", "ok       data/a.txt\n", "download bin/game\n",
        "downloaded 10 bytes (6 this run)\n",
        "patched 'live' to version '1.0.0' (1 changed files)\n"},
       {},
       with_state(installed)},
      {"unsigned manifest refused with a trusted key",
       {{"data/a.txt", "old"}},
       {{k_manifest_address, manifest}},
       false,
       "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=",
       {{k_manifest_address, std::nullopt}},
       {},
       {"channel 'live' is unsigned, but a trusted public key was provided"},
       {{"data/a.txt", "old"}}},
      {"a manifest the server refuses",
       {},
       {{k_manifest_address, test::refused("the client's error")}},
       false,
       std::nullopt,
       {{k_manifest_address, std::nullopt}},
       {},
       {"download " + k_manifest_address, "the client's error"},
       {}},
      {"prune removes what the release does not list",
       {{"bin/game", k_game}, {"data/a.txt", k_alpha}, {"data/old.txt", "old"}, {"old/x", "x"}},
       {{k_manifest_address, manifest}},
       true,
       std::nullopt,
       {{k_manifest_address, std::nullopt}},
       {"warning: manifest is unsigned\n", "ok       bin/game\n", "ok       data/a.txt\n",
        "prune    data/old.txt\n", "prune    old/x\n",
        "patched 'live' to version '1.0.0' (0 changed files)\n"},
       {},
       with_state(installed)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir dir;
    const fs::path install = dir / "game";
    plant(install, c.before);
    ScriptedFetcher fetcher(c.routes);
    Args args;
    args.install_dir = install;
    args.server = std::string(k_server) + "//";
    args.channel = "live";
    args.trusted_public_key = c.trusted_public_key;
    args.prune = c.prune;
    Lines lines;

    const Status status =
        run(args, fetcher, dir / "home", [&](std::string_view line) { lines.emplace_back(line); });

    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().chain().front();
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().chain(), c.error);
    }
    EXPECT_EQ(fetcher.requests, c.requests);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(tree_of(install), c.after);
  }
}

// The events a launcher reads, for a run that resumes one file and finds the
// other in place.
TEST(Run, EventsOfAResumingRun) {
  const TempDir dir;
  const fs::path install = dir / "game";
  plant(install, {{k_game_part, "0123"}, {"data/a.txt", k_alpha}});
  ScriptedFetcher fetcher(
      std::map<std::string, test::Answer>{{k_manifest_address, answer(200, release_document())},
                                          {k_game_address, answer(206, "456789")}});
  Args args;
  args.install_dir = install;
  args.server = std::string(k_server);
  args.channel = "live";
  args.json_progress = true;
  Lines lines;

  ASSERT_TRUE(
      run(args, fetcher, std::nullopt, [&](std::string_view line) { lines.emplace_back(line); }));

  const auto progress = [](int on_disk) {
    return R"({"file_downloaded":)" + std::to_string(on_disk) +
           R"(,"file_size":10,"path":"bin/game","total_bytes":10,"total_downloaded":)" +
           std::to_string(on_disk) + R"(,"type":"progress"})" + "\n";
  };
  EXPECT_EQ(
      lines,
      (Lines{
          R"({"line":"warning: manifest is unsigned","type":"message"})"
          "\n",
          R"({"checked":1,"path":"bin/game","total":2,"type":"verify"})"
          "\n",
          R"({"checked":2,"path":"data/a.txt","total":2,"type":"verify"})"
          "\n",
          R"({"line":"ok       data/a.txt","type":"message"})"
          "\n",
          R"({"app_id":"game","changed_files":1,"channel":"live","total_bytes":10,"total_files":2,"type":"manifest","version":"1.0.0"})"
          "\n",
          R"({"line":"download bin/game","type":"message"})"
          "\n",
          R"({"path":"bin/game","sha256":")" + k_game_sha256 +
              R"(","size":10,"type":"file_start"})"
              "\n",
          progress(4),
          progress(8),
          progress(10),
          R"x({"line":"downloaded 10 bytes (6 this run)","type":"message"})x"
          "\n",
          R"({"path":"bin/game","size":10,"total_bytes":10,"total_downloaded":10,"type":"file_done"})"
          "\n",
          R"({"changed_files":1,"channel":"live","total_bytes":10,"type":"complete","version":"1.0.0"})"
          "\n",
          R"x({"line":"patched 'live' to version '1.0.0' (1 changed files)","type":"message"})x"
          "\n",
      }));
  EXPECT_EQ(tree_of(install), (Tree{{"bin/game", k_game + " [x]"},
                                    {"data/a.txt", k_alpha},
                                    {".ombrel-patch/state.json", k_state}}));
}

} // namespace
} // namespace ombrel
