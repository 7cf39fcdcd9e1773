/*
 * Checks how parse_update_args splits a command line between the front-end's own options and the
 * patcher's. Its own options (--patcher, --stall-timeout, --retries, --retry-delay, --no-delta)
 * are taken out and checked. Everything else is passed to the patcher in the order given, and
 * --json-progress is both noticed and passed on. Each test builds an argv behind a fixed program
 * path and reads the result as either UpdateArgs or a tool::CliExit, which holds an exit status
 * and the text to print.
 */
#include "temp_dir.hpp"

#include <ombrel/update/cli.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string>
#include <vector>

namespace ombrel::update {
namespace {

// Puts the fixed program path in slot 0 and copies the options after it, then parses only the
// filled prefix of options.size() + 1 entries. The array has 16 slots, so callers pass at most 15
// options.
std::variant<UpdateArgs, tool::CliExit> parse(std::span<const char* const> options) {
  std::array<const char*, 16> arguments{"/usr/bin/ombrel-update"};
  std::copy(options.begin(), options.end(), arguments.begin() + 1);
  return parse_update_args(std::span(arguments.data(), options.size() + 1));
}

// Lets a test write its options as a braced list; the list is forwarded as a span to the overload
// above.
std::variant<UpdateArgs, tool::CliExit> parse(std::initializer_list<const char*> options) {
  return parse(std::span(options.begin(), options.size()));
}

// Every usage error ends with this tail after its "error: " line; the help tests look for the same
// usage line.
const std::string k_usage_tail =
    "\n\nUsage: ombrel-update [OPTIONS] --install-dir <INSTALL_DIR> --server <SERVER>"
    "\n\nFor more information, try '--help'.\n";

// The own options are taken in both the separate-value form and the "=" form. --install-dir,
// --server=... and --prune keep their spelling and order. After "--", even --patcher goes to the
// patcher untouched.
TEST(UpdateCli, OwnOptionsAreTakenAndTheRestPassesInOrder) {
  const auto parsed =
      parse({"--install-dir", "game", "--stall-timeout", "30", "--server=http://x", "--retries",
             "0", "--patcher=/opt/p", "--retry-delay=7", "--prune", "--", "--patcher"});
  const auto* args = std::get_if<UpdateArgs>(&parsed);
  ASSERT_NE(args, nullptr);
  // The program is the last component of argv[0], not the whole path.
  EXPECT_EQ(args->program, "ombrel-update");
  EXPECT_EQ(args->patcher, std::filesystem::path("/opt/p"));
  EXPECT_EQ(args->stall_timeout, std::chrono::seconds(30));
  EXPECT_EQ(args->retries, 0U);
  EXPECT_EQ(args->retry_delay, std::chrono::seconds(7));
  EXPECT_EQ(args->patcher_arguments,
            (std::vector<std::string>{"--install-dir", "game", "--server=http://x", "--prune", "--",
                                      "--patcher"}));
  EXPECT_FALSE(args->json_progress);
}

// Delta is on by default and --no-delta turns it off without being passed on. As a flag it refuses
// both a repeat and an attached value.
TEST(UpdateCli, NoDeltaIsOwnAndDeltaIsOnByDefault) {
  const auto plain = parse({"--install-dir", "g"});
  ASSERT_NE(std::get_if<UpdateArgs>(&plain), nullptr);
  EXPECT_EQ(std::get<UpdateArgs>(plain).delta, Delta::on);
  const auto parsed = parse({"--install-dir", "g", "--no-delta"});
  const auto* args = std::get_if<UpdateArgs>(&parsed);
  ASSERT_NE(args, nullptr);
  EXPECT_EQ(args->delta, Delta::off);
  EXPECT_EQ(args->patcher_arguments, (std::vector<std::string>{"--install-dir", "g"}));
  // No --install-dir is given here, yet the error is about the repeat, so the flag checks come
  // before anything about required options.
  const auto twice = parse({"--no-delta", "--no-delta"});
  const auto* exit = std::get_if<tool::CliExit>(&twice);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->text,
            "error: the argument '--no-delta' cannot be used multiple times" + k_usage_tail);
  const auto valued = parse({"--no-delta=yes"});
  ASSERT_NE(std::get_if<tool::CliExit>(&valued), nullptr);
  EXPECT_EQ(std::get<tool::CliExit>(valued).text,
            "error: unexpected value 'yes' for '--no-delta' found; no more were expected" +
                k_usage_tail);
}

// --json-progress sets json_progress and also stays at the front of patcher_arguments, where it
// was given.
TEST(UpdateCli, JsonProgressIsNoticedAndPassedOn) {
  const auto parsed = parse({"--json-progress", "--install-dir", "g"});
  const auto* args = std::get_if<UpdateArgs>(&parsed);
  ASSERT_NE(args, nullptr);
  EXPECT_TRUE(args->json_progress);
  EXPECT_EQ(args->patcher_arguments.front(), "--json-progress");
}

TEST(UpdateCli, HelpWinsWhereThePatcherWouldGiveIt) {
  // "-hx" counts as help too, as a short-option cluster that starts with h. Help wins even after
  // other options and exits with status 0.
  for (const char* flag : {"--help", "-h", "-hx"}) {
    const auto parsed = parse({"--install-dir", "g", flag});
    const auto* exit = std::get_if<tool::CliExit>(&parsed);
    ASSERT_NE(exit, nullptr) << flag;
    EXPECT_EQ(exit->status, 0);
    EXPECT_TRUE(exit->text.starts_with("Run ombrel-patcher and show what it is doing"));
    EXPECT_NE(exit->text.find("Usage: ombrel-update [OPTIONS] --install-dir <INSTALL_DIR>"),
              std::string::npos);
  }
}

// The patcher's options come from its own table: an option added there shows
// up here, and the whole screen is pinned.
TEST(UpdateCli, HelpScreenIsExactlyAsPinned) {
  // The whole text is compared with the pinned file in the test data directory, so any wording
  // change in either program's option table shows up here.
  const auto parsed = parse({"--help"});
  const auto* exit = std::get_if<tool::CliExit>(&parsed);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->text,
            test::read_file(std::filesystem::path(OMBREL_TESTDATA_DIR) / "update-help.txt"));
}

// The name is also what the patcher is started as, so both name the program alike.
TEST(UpdateCli, ProgramNameIsTheLastComponentOfItsPathAsThePatcherReadsIt) {
  struct Case {
    const char* program_path;
    std::string_view shown;
  };
  // A trailing separator or a final "." is passed over to reach the name. The root alone, a final
  // "..", an empty argv[0] and the case with the odd byte fall back to ombrel-update.
  const std::vector<Case> cases = {
      {"/usr/local/bin/ombrel-update", "ombrel-update"},
      {"./launch", "launch"},
      {"tools/launch/", "launch"},
      {"tools/launch/.", "launch"},
      {"bin/tool\xff", "ombrel-update"},
      {"/", "ombrel-update"},
      {"tools/..", "ombrel-update"},
      {"", "ombrel-update"},
  };
  for (const Case& c : cases) {
    const std::array<const char*, 2> arguments{c.program_path, "--prune"};
    // parse_update_args is called directly so that argv[0] can vary. No --install-dir is given,
    // yet the parse succeeds: that requirement is left to the patcher.
    const auto parsed = parse_update_args(arguments);
    const auto* args = std::get_if<UpdateArgs>(&parsed);
    ASSERT_NE(args, nullptr) << c.program_path;
    EXPECT_EQ(args->program, c.shown) << c.program_path;
  }
}

TEST(UpdateCli, UsageErrorsOfItsOwnOptions) {
  struct Case {
    std::vector<const char*> arguments;
    std::string message;
  };
  // The values are checked against fixed ranges: stall timeout 1 to 86400 whole seconds, retries 0
  // to 1000, retry delay 0 to 3600, and a non-empty patcher path. A repeat of any own option is
  // refused. A following word that starts with a dash, as "-1" or "--prune", is taken as the next
  // option, so the error says no value was supplied rather than that one is out of range.
  const std::vector<Case> cases = {
      {{"--stall-timeout"},
       "a value is required for '--stall-timeout <SECONDS>' but none was supplied"},
      {{"--patcher", "--prune"},
       "a value is required for '--patcher <PATH>' but none was supplied"},
      {{"--stall-timeout", "0"},
       "invalid value '0' for '--stall-timeout <SECONDS>': a whole number of seconds from 1 to "
       "86400 is expected"},
      {{"--stall-timeout=1.5"},
       "invalid value '1.5' for '--stall-timeout <SECONDS>': a whole number of seconds from 1 to "
       "86400 is expected"},
      {{"--stall-timeout", "86401"},
       "invalid value '86401' for '--stall-timeout <SECONDS>': a whole number of seconds from 1 "
       "to 86400 is expected"},
      {{"--patcher="}, "invalid value '' for '--patcher <PATH>': a path is expected"},
      {{"--patcher", "a", "--patcher", "b"},
       "the argument '--patcher <PATH>' cannot be used multiple times"},
      {{"--retries", "-1"}, "a value is required for '--retries <COUNT>' but none was supplied"},
      {{"--retries=1001"},
       "invalid value '1001' for '--retries <COUNT>': a whole number from 0 to 1000 is expected"},
      {{"--retry-delay=0.5"},
       "invalid value '0.5' for '--retry-delay <SECONDS>': a whole number "
       "from 0 to 3600 is expected"},
      {{"--retries=1", "--retries=2"},
       "the argument '--retries <COUNT>' cannot be used multiple times"},
  };
  for (const Case& c : cases) {
    const auto parsed = parse(c.arguments);
    const auto* exit = std::get_if<tool::CliExit>(&parsed);
    ASSERT_NE(exit, nullptr) << c.message;
    // Usage errors exit with status 2. Their text is "error: ", then the message, then the usage
    // tail.
    EXPECT_EQ(exit->status, 2);
    EXPECT_EQ(exit->text, "error: " + c.message + k_usage_tail);
  }
}

} // namespace
} // namespace ombrel::update
