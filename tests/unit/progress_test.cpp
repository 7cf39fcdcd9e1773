#include <ombrel/patcher/progress.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel {
namespace {

// A reporter whose lines are kept for inspection, one entry per write.
struct Recorded {
  std::vector<std::string> lines;
  Progress progress;

  explicit Recorded(bool json)
      : progress(json, [this](std::string_view line) { lines.emplace_back(line); }) {}
};

TEST(Progress, MessagesInTextModeArePlainLines) {
  Recorded recorded(false);
  ASSERT_TRUE(recorded.progress.message("ok       bin/game"));
  ASSERT_TRUE(
      recorded.progress.message(std::string("patched 'live' to version '1.2' (0 changed files)")));
  EXPECT_EQ(recorded.lines, (std::vector<std::string>{
                                "ok       bin/game\n",
                                "patched 'live' to version '1.2' (0 changed files)\n",
                            }));
}

TEST(Progress, TextModePrintsNoEvents) {
  Recorded recorded(false);
  recorded.progress.total_bytes = 10;
  ASSERT_TRUE(recorded.progress.event(json::Object{{"type", json::Value("manifest")}}));
  ASSERT_TRUE(recorded.progress.emit_download_progress("a", 1, 10));
  EXPECT_TRUE(recorded.lines.empty());
}

TEST(Progress, MessagesInJsonModeAreEvents) {
  struct Case {
    std::string_view text;
    std::string_view line;
  };
  const std::vector<Case> cases = {
      {"download bin/game", R"({"line":"download bin/game","type":"message"})"
                            "\n"},
      {"warning: manifest is unsigned",
       R"({"line":"warning: manifest is unsigned","type":"message"})"
       "\n"},
      {"ok       a\"b\\c\td\x01\x1f\x7f/\xc3\xa9",
       "{\"line\":\"ok       a\\\"b\\\\c\\td\\u0001\\u001f\x7f/\xc3\xa9\",\"type\":\"message\"}\n"},
  };
  for (const Case& c : cases) {
    Recorded recorded(true);
    ASSERT_TRUE(recorded.progress.message(c.text));
    ASSERT_EQ(recorded.lines.size(), 1U);
    EXPECT_EQ(recorded.lines.front(), c.line);
  }
}

TEST(Progress, EventsAreCompactWithKeysInByteOrder) {
  Recorded recorded(true);
  // Added out of order on purpose: the printed order is the keys' own.
  json::Object manifest;
  manifest["version"] = json::Value("1.2");
  manifest["type"] = json::Value("manifest");
  manifest["total_files"] = json::Value(std::uint64_t{3});
  manifest["total_bytes"] = json::Value(std::uint64_t{18446744073709551615ULL});
  manifest["channel"] = json::Value("live");
  manifest["changed_files"] = json::Value(std::uint64_t{0});
  manifest["app_id"] = json::Value("game");
  ASSERT_TRUE(recorded.progress.event(manifest));
  EXPECT_EQ(recorded.lines,
            std::vector<std::string>{R"({"app_id":"game","changed_files":0,"channel":"live",)"
                                     R"("total_bytes":18446744073709551615,"total_files":3,)"
                                     R"("type":"manifest","version":"1.2"})"
                                     "\n"});
}

TEST(Progress, DownloadProgressCarriesBothTotals) {
  struct Case {
    std::string_view path;
    std::string_view escaped;
  };
  const std::vector<Case> cases = {
      {"bin/game", "bin/game"},
      {"data/\xe6\x97\xa5\xe6\x9c\xac \"q\".pak", "data/\xe6\x97\xa5\xe6\x9c\xac \\\"q\\\".pak"},
      {"a\nb\rc\bd\fe\x1b", "a\\nb\\rc\\bd\\fe\\u001b"},
  };
  for (const Case& c : cases) {
    Recorded recorded(true);
    recorded.progress.total_bytes = 300000;
    recorded.progress.total_downloaded = 131072;
    ASSERT_TRUE(recorded.progress.emit_download_progress(c.path, 131072, 300000));
    EXPECT_EQ(recorded.lines,
              std::vector<std::string>{
                  R"({"file_downloaded":131072,"file_size":300000,"path":")" +
                  std::string(c.escaped) +
                  R"(","total_bytes":300000,"total_downloaded":131072,"type":"progress"})"
                  "\n"});
  }
}

TEST(Progress, TotalsAreReadAtEachCall) {
  Recorded recorded(true);
  recorded.progress.total_bytes = 5;
  ASSERT_TRUE(recorded.progress.emit_download_progress("f", 2, 5));
  recorded.progress.total_downloaded = 5;
  ASSERT_TRUE(recorded.progress.emit_download_progress("f", 5, 5));
  ASSERT_EQ(recorded.lines.size(), 2U);
  EXPECT_NE(recorded.lines[0].find(R"("total_downloaded":0,)"), std::string::npos);
  EXPECT_NE(recorded.lines[1].find(R"("total_downloaded":5,)"), std::string::npos);
}

} // namespace
} // namespace ombrel
