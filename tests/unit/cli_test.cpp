#include "temp_dir.hpp"

#include <ombrel/patcher_cli/parse_args.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ombrel {
namespace {

using Env = std::optional<std::string>;
using tool::CliExit;

std::variant<Args, CliExit> parse(const std::vector<std::string>& arguments, const Env& key) {
  std::vector<const char*> argv;
  for (const std::string& argument : arguments) {
    argv.push_back(argument.c_str());
  }
  return parse_args(argv, key);
}

// The whole argument list after the program path "ombrel-patcher".
std::variant<Args, CliExit> parse_options(const std::vector<std::string>& options,
                                          const Env& key = std::nullopt) {
  std::vector<std::string> arguments = {"ombrel-patcher"};
  arguments.insert(arguments.end(), options.begin(), options.end());
  return parse(arguments, key);
}

CliExit exit_of(const std::variant<Args, CliExit>& parsed) {
  const auto* exit = std::get_if<CliExit>(&parsed);
  if (exit == nullptr) {
    ADD_FAILURE() << "parsing succeeded";
    return {.status = -1, .text = {}};
  }
  return *exit;
}

// The help screens are pinned once, in tests/data, for this test and the
// end-to-end one.
std::string golden(std::string_view name) {
  return test::read_file(std::filesystem::path(OMBREL_TESTDATA_DIR) / name);
}

TEST(Help, ScreenWithoutEnvironmentKey) {
  const CliExit exit = exit_of(parse_options({"--help"}));
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(exit.text, golden("help.txt"));
}

TEST(Help, ShortKeyFitsBesideTheOptions) {
  // 13 characters is the longest value that keeps the annotation column.
  const CliExit exit = exit_of(parse_options({"-h"}, "0123456789abc"));
  EXPECT_EQ(exit.status, 0);
  EXPECT_NE(exit.text.find("      --trusted-public-key <TRUSTED_PUBLIC_KEY>  "
                           "[env: OMBREL_MANIFEST_PUBLIC_KEY=0123456789abc]\n"),
            std::string::npos)
      << exit.text;
}

TEST(Help, LongKeyMovesEveryAnnotationToItsOwnLine) {
  const std::string key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  const CliExit exit = exit_of(parse_options({"--help"}, key));
  EXPECT_EQ(exit.status, 0);
  EXPECT_EQ(exit.text, golden("help-long-key.txt"));
}

TEST(Help, KeyWidthIsCountedInCharactersAndShownLossily) {
  // Seven two-byte characters and six replacement characters: 13 in all, so
  // the layout stays on one line even though the bytes are more.
  const std::string key =
      "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xff\xff\xff\xff\xff\xff";
  const CliExit exit = exit_of(parse_options({"--help"}, key));
  EXPECT_NE(exit.text.find("  [env: OMBREL_MANIFEST_PUBLIC_KEY=\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
                           "\xc3\xa9\xc3\xa9\xc3\xa9"
                           "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
                           "\xef\xbf\xbd]\n"),
            std::string::npos)
      << exit.text;
}

TEST(Help, StopsParsingWhereverItAppears) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"},
      {"--install-dir", "d", "--server", "s", "--help"},
      {"--server", "s", "-h", "--bogus"},
      {"-hx"},
      {"--help", "--prune", "--prune"},
  };
  for (const auto& options : cases) {
    EXPECT_EQ(exit_of(parse_options(options)).text, golden("help.txt")) << options.front();
  }
}

TEST(Help, ProgramNameIsTheLastComponentOfItsPath) {
  struct Case {
    std::string program_path;
    std::string_view shown;
  };
  const std::vector<Case> cases = {
      {"/usr/local/bin/ombrel-patcher", "ombrel-patcher"},
      {"./patch-tool", "patch-tool"},
      {"tools/patch-tool/", "patch-tool"},
      {"tools/patch-tool/.", "patch-tool"},
      {"bin/\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"bin/tool\xff", "ombrel-patcher"},
      {"/", "ombrel-patcher"},
      {"tools/..", "ombrel-patcher"},
      {".", "ombrel-patcher"},
      {"", "ombrel-patcher"},
  };
  for (const Case& c : cases) {
    const CliExit exit = exit_of(parse({c.program_path, "--help"}, std::nullopt));
    EXPECT_NE(exit.text.find("\nUsage: " + std::string(c.shown) + " [OPTIONS] --install-dir"),
              std::string::npos)
        << c.program_path << "\n"
        << exit.text;
  }
}

TEST(Help, WithoutAnyArgumentListTheCommandNameIsUsed) {
  const CliExit exit = exit_of(parse({}, std::nullopt));
  EXPECT_EQ(exit.status, 2);
  EXPECT_NE(exit.text.find("\nUsage: ombrel-patcher --install-dir"), std::string::npos);
}

struct Expected {
  std::string install_dir{};
  std::string server{};
  std::string channel = "live";
  std::optional<std::string> key = std::nullopt;
  bool prune = false;
  bool json_progress = false;
  std::optional<std::string> state_dir = std::nullopt;
};

TEST(Parse, FillsArgs) {
  struct Case {
    std::vector<std::string> options;
    Env environment_key;
    Expected expected;
  };
  const std::vector<Case> cases = {
      {{"--install-dir", "game", "--server", "http://127.0.0.1:8080/"},
       {},
       {.install_dir = "game", .server = "http://127.0.0.1:8080/"}},
      {{"--server=s", "--install-dir=/opt/game", "--channel=beta", "--prune", "--json-progress",
        "--state-dir", "state", "--trusted-public-key", "k"},
       {},
       {.install_dir = "/opt/game",
        .server = "s",
        .channel = "beta",
        .key = "k",
        .prune = true,
        .json_progress = true,
        .state_dir = "state"}},
      // Only the first "=" separates the value.
      {{"--install-dir=a=b", "--server=http://h/?x=1"},
       {},
       {.install_dir = "a=b", .server = "http://h/?x=1"}},
      // Empty values are values.
      {{"--install-dir=", "--server=", "--channel="},
       {},
       {.install_dir = "", .server = "", .channel = ""}},
      {{"--install-dir", "", "--server", "", "--channel", ""},
       {},
       {.install_dir = "", .server = "", .channel = ""}},
      // A lone "-" is a value, not an option.
      {{"--install-dir", "-", "--server", "-"}, {}, {.install_dir = "-", .server = "-"}},
      // Paths need not be valid text.
      {{"--install-dir", "g\xff", "--server", "s", "--state-dir=\xfe"},
       {},
       {.install_dir = "g\xff", .server = "s", .state_dir = "\xfe"}},
      {{"--install-dir", "d", "--server", "s"},
       "env-key",
       {.install_dir = "d", .server = "s", .key = "env-key"}},
      {{"--install-dir", "d", "--server", "s", "--trusted-public-key=cli-key"},
       "env-key",
       {.install_dir = "d", .server = "s", .key = "cli-key"}},
      // An empty variable is still a key that was given.
      {{"--install-dir", "d", "--server", "s"}, "", {.install_dir = "d", .server = "s", .key = ""}},
      // The option wins, so the variable is never checked.
      {{"--install-dir", "d", "--server", "s", "--trusted-public-key", "k"},
       "\xff",
       {.install_dir = "d", .server = "s", .key = "k"}},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_options(c.options, c.environment_key);
    const auto* args = std::get_if<Args>(&parsed);
    ASSERT_NE(args, nullptr) << c.options.front() << ": " << std::get<CliExit>(parsed).text;
    EXPECT_EQ(args->install_dir.native(), c.expected.install_dir);
    EXPECT_EQ(args->server, c.expected.server);
    EXPECT_EQ(args->channel, c.expected.channel);
    EXPECT_EQ(args->trusted_public_key, c.expected.key);
    EXPECT_EQ(args->prune, c.expected.prune);
    EXPECT_EQ(args->json_progress, c.expected.json_progress);
    ASSERT_EQ(args->state_dir.has_value(), c.expected.state_dir.has_value());
    if (c.expected.state_dir) {
      EXPECT_EQ(args->state_dir->native(), *c.expected.state_dir);
    }
  }
}

constexpr std::string_view k_hint = "\n\nFor more information, try '--help'.\n";
constexpr std::string_view k_full_usage =
    "\n\nUsage: ombrel-patcher [OPTIONS] --install-dir <INSTALL_DIR> --server <SERVER>";
constexpr std::string_view k_required_usage =
    "\n\nUsage: ombrel-patcher --install-dir <INSTALL_DIR> --server <SERVER>";

std::string with_full_usage(std::string_view message) {
  return "error: " + std::string(message) + std::string(k_full_usage) + std::string(k_hint);
}

// The usage line names the required options and then `extra`.
std::string with_usage(std::string_view message, std::string_view extra = "") {
  return "error: " + std::string(message) + std::string(k_required_usage) + std::string(extra) +
         std::string(k_hint);
}

std::string with_tip(std::string_view message, std::string_view option, std::string_view extra) {
  return "error: " + std::string(message) + "\n\n  tip: a similar argument exists: '" +
         std::string(option) + "'" + std::string(k_required_usage) + std::string(extra) +
         std::string(k_hint);
}

TEST(UsageError, MessageAndLayout) {
  struct Case {
    std::vector<std::string> options;
    Env environment_key;
    std::string report;
  };
  const std::string both_missing = "the following required arguments were not provided:\n"
                                   "  --install-dir <INSTALL_DIR>\n"
                                   "  --server <SERVER>";
  const std::string server_missing = "the following required arguments were not provided:\n"
                                     "  --server <SERVER>";
  const std::string install_dir_missing = "the following required arguments were not provided:\n"
                                          "  --install-dir <INSTALL_DIR>";
  const std::string utf8 = "invalid UTF-8 was detected in one or more arguments";
  const std::vector<Case> cases = {
      // Missing required options: the usage names every option given.
      {{}, {}, with_usage(both_missing)},
      {{"--install-dir", "d"}, {}, with_usage(server_missing)},
      {{"--server", "s"}, {}, with_usage(install_dir_missing)},
      {{"--prune", "--install-dir", "d", "--channel=c"},
       {},
       with_usage(server_missing, " --prune --channel <CHANNEL>")},
      {{"--json-progress"},
       "k",
       with_usage(both_missing, " --json-progress --trusted-public-key <TRUSTED_PUBLIC_KEY>")},

      // Unknown long options: the argument as typed, a tip when one is close.
      {{"--bogus"}, {}, with_full_usage("unexpected argument '--bogus' found")},
      {{"--bogus=1"}, {}, with_full_usage("unexpected argument '--bogus=1' found")},
      {{"--=x"}, {}, with_full_usage("unexpected argument '--=x' found")},
      {{"--version"}, {}, with_full_usage("unexpected argument '--version' found")},
      {{"--install-dir", "d", "--bogus"}, {}, with_usage("unexpected argument '--bogus' found")},
      {{"--prune", "--bogus"}, {}, with_usage("unexpected argument '--bogus' found", " --prune")},
      {{"--serve", "x"}, {}, with_tip("unexpected argument '--serve' found", "--server", "")},
      {{"--channel", "beta", "--chanel=x"},
       {},
       with_tip("unexpected argument '--chanel=x' found", "--channel", " --channel <CHANNEL>")},
      {{"--prune", "--purne"},
       {},
       with_tip("unexpected argument '--purne' found", "--prune", " --prune")},
      {{"--json"},
       {},
       with_tip("unexpected argument '--json' found", "--json-progress", " --json-progress")},
      {{"--install-dirs=x"},
       {},
       with_tip("unexpected argument '--install-dirs=x' found", "--install-dir", "")},
      {{"--hel"}, {}, with_tip("unexpected argument '--hel' found", "--help", " --help")},
      {{"--trusted-key", "k"},
       {},
       with_tip("unexpected argument '--trusted-key' found", "--trusted-public-key",
                " --trusted-public-key <TRUSTED_PUBLIC_KEY>")},
      {{"--\xff"}, {}, with_full_usage("unexpected argument '--\xef\xbf\xbd' found")},

      // Short options, positional words and everything after "--".
      {{"-V"}, {}, with_full_usage("unexpected argument '-V' found")},
      {{"-xh"}, {}, with_full_usage("unexpected argument '-xh' found")},
      {{"-abc"}, {}, with_full_usage("unexpected argument '-abc' found")},
      {{"-prune"}, {}, with_full_usage("unexpected argument '-prune' found")},
      {{"--server", "s", "-install-dir", "d"},
       {},
       with_full_usage("unexpected argument '-install-dir' found")},
      {{"-\xc3\xa9h"}, {}, with_full_usage("unexpected argument '-\xc3\xa9h' found")},
      {{"-\xffh"}, {}, with_full_usage("unexpected argument '-\xef\xbf\xbdh' found")},
      {{"--prune", "extra"}, {}, with_full_usage("unexpected argument 'extra' found")},
      {{"-"}, {}, with_full_usage("unexpected argument '-' found")},
      {{"word\xff"}, {}, with_full_usage("unexpected argument 'word\xef\xbf\xbd' found")},
      {{"--", "--prune"}, {}, with_full_usage("unexpected argument '--prune' found")},
      {{"--server", "--", "s"}, {}, with_full_usage("unexpected argument 's' found")},
      {{"--channel", "-xy"}, {}, with_full_usage("unexpected argument '-xy' found")},

      // A valued option without its value.
      {{"--server"},
       {},
       with_full_usage("a value is required for '--server <SERVER>' but none was supplied")},
      {{"--install-dir", "--prune"},
       {},
       with_full_usage(
           "a value is required for '--install-dir <INSTALL_DIR>' but none was supplied")},
      {{"--channel", "-h"},
       {},
       with_full_usage("a value is required for '--channel <CHANNEL>' but none was supplied")},
      {{"--state-dir", "--server", "s"},
       {},
       with_full_usage("a value is required for '--state-dir <STATE_DIR>' but none was supplied")},
      {{"--server", "--"},
       {},
       with_full_usage("a value is required for '--server <SERVER>' but none was supplied")},
      {{"--server", "a", "--server"},
       {},
       with_full_usage("a value is required for '--server <SERVER>' but none was supplied")},
      // An unknown argument is reported before the missing value.
      {{"--server", "--bogus"}, {}, with_full_usage("unexpected argument '--bogus' found")},

      // Options given twice.
      {{"--server", "a", "--server", "b"},
       {},
       with_full_usage("the argument '--server <SERVER>' cannot be used multiple times")},
      {{"--channel=a", "--channel="},
       {},
       with_full_usage("the argument '--channel <CHANNEL>' cannot be used multiple times")},
      {{"--prune", "--prune"},
       {},
       with_full_usage("the argument '--prune' cannot be used multiple times")},
      {{"--json-progress", "--install-dir", "d", "--json-progress"},
       {},
       with_full_usage("the argument '--json-progress' cannot be used multiple times")},

      // Values joined to flags.
      {{"--prune=x"},
       {},
       with_usage("unexpected value 'x' for '--prune' found; no more were expected", " --prune")},
      {{"--prune="},
       {},
       with_usage("unexpected value '' for '--prune' found; no more were expected", " --prune")},
      {{"--server=s", "--channel=c", "--install-dir", "d", "--json-progress=1"},
       {},
       with_usage("unexpected value '1' for '--json-progress' found; no more were expected",
                  " --channel <CHANNEL> --json-progress")},
      {{"--prune=\xff"},
       {},
       with_usage("unexpected value '\xef\xbf\xbd' for '--prune' found; no more were expected",
                  " --prune")},
      {{"--help=x"},
       {},
       with_usage("unexpected value 'x' for '--help' found; no more were expected", " --help")},

      // Text options must be valid UTF-8, from the command line or the environment.
      {{"--server", "s\xff"}, {}, with_full_usage(utf8)},
      {{"--channel=\xc3"}, {}, with_full_usage(utf8)},
      {{"--trusted-public-key", "\xff", "--install-dir", "d"}, {}, with_full_usage(utf8)},
      {{"--install-dir", "d", "--server", "s"}, "key\xff", with_full_usage(utf8)},
      {{}, "\xff", with_full_usage(utf8)},
      // The value before a help request is checked first.
      {{"--channel=\xff", "--help"}, {}, with_full_usage(utf8)},
      {{"--channel", "\xff", "-h"}, {}, with_full_usage(utf8)},
  };
  for (const Case& c : cases) {
    const CliExit exit = exit_of(parse_options(c.options, c.environment_key));
    const std::string label = c.options.empty() ? "(none)" : c.options.front();
    EXPECT_EQ(exit.status, 2) << label;
    EXPECT_EQ(exit.text, c.report) << label;
  }
}

} // namespace
} // namespace ombrel
