/*
 * Checks how release reads the size above which a blob gets a chunk index. The size is plain
 * bytes, or K, M and G suffixes counted in binary units, with 1 MiB when none is given.
 * --no-delta-index forces the size to 0, and a malformed size is a usage error that quotes the
 * value.
 */
#include <ombrel/publisher/cli.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrel::publish {
namespace {

// Parses a complete release command plus the extra arguments and returns its chunk_index_min_size.
// It returns nullopt when parsing did not give a release, so a usage error shows up as a mismatch.
// The c_str pointers stay valid because extra outlives arguments.
std::optional<std::uint64_t> chunk_index_min_size(const std::vector<std::string>& extra) {
  std::vector<const char*> arguments = {"ombrel-publish", "release", "--source",          "s",
                                        "--out",          "o",       "--app-id",          "a",
                                        "--channel",      "c",       "--release-version", "1"};
  for (const std::string& argument : extra) {
    arguments.push_back(argument.c_str());
  }
  const Command parsed = parse_command_line(arguments);
  if (const auto* release = std::get_if<ReleaseCommand>(&parsed)) {
    return release->request.chunk_index_min_size;
  }
  return std::nullopt;
}

TEST(PublishDeltaCli, SizesChooseWhichBlobsGetAChunkIndex) {
  struct Case {
    std::vector<std::string> extra;
    std::uint64_t min_size;
  };
  // --no-delta-index wins even after an explicit size: the last case gives 0, not 5 MiB.
  const Case cases[] = {
      {{}, 1024 * 1024},
      {{"--delta-min-size", "4096"}, 4096},
      {{"--delta-min-size", "100K"}, 100 * 1024},
      {{"--delta-min-size=2M"}, 2 * 1024 * 1024},
      {{"--delta-min-size", "3G"}, 3ULL * 1024 * 1024 * 1024},
      {{"--delta-min-size", "0"}, 0},
      {{"--no-delta-index"}, 0},
      {{"--delta-min-size", "5M", "--no-delta-index"}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chunk_index_min_size(c.extra), c.min_size) << ::testing::PrintToString(c.extra);
  }
}

TEST(PublishDeltaCli, SizeOtherThanBytesOrKMGIsAUsageError) {
  // These are refused: an unknown or lowercase suffix, a sign, an empty value, a suffix with no
  // digits, a fraction, and values past 64 bits. 18446744073709551616 is 2^64 bytes, and
  // 17179869184G is 2^34 GiB, also 2^64 bytes.
  for (const char* size :
       {"1X", "1k", "-1", "", "M", "1.5M", "18446744073709551616", "17179869184G"}) {
    std::vector<const char*> arguments = {"ombrel-publish",
                                          "release",
                                          "--source",
                                          "s",
                                          "--out",
                                          "o",
                                          "--app-id",
                                          "a",
                                          "--channel",
                                          "c",
                                          "--release-version",
                                          "1",
                                          "--delta-min-size",
                                          size};
    const Command parsed = parse_command_line(arguments);
    const auto* exit = std::get_if<CliExit>(&parsed);
    ASSERT_NE(exit, nullptr) << size;
    EXPECT_EQ(exit->status, 2) << size;
    EXPECT_NE(exit->text.find(std::string(size) +
                              " is not a size: a number of bytes, or of KiB, MiB or GiB with K, M "
                              "or G after it"),
              std::string::npos)
        << exit->text;
  }
}

} // namespace
} // namespace ombrel::publish
