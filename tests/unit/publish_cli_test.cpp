#include <ombrel/publisher/cli.hpp>

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

namespace ombrel::publish {
namespace {

std::variant<KeygenCommand, ReleaseCommand, CliExit>
parse(std::initializer_list<const char*> arguments) {
  std::vector<const char*> all = {"ombrel-publish"};
  all.insert(all.end(), arguments);
  return parse_command_line(all);
}

TEST(PublishCli, ReadsEveryReleaseOption) {
  const auto parsed =
      parse({"release", "--source", "tree", "--out=site", "--app-id", "demo", "--channel", "beta",
             "--release-version", "", "--signing-key", "k.pem"});
  const auto* release = std::get_if<ReleaseCommand>(&parsed);
  ASSERT_NE(release, nullptr);
  const ReleaseRequest& request = release->request;
  EXPECT_EQ(request.source, "tree");
  EXPECT_EQ(request.out, "site");
  EXPECT_EQ(request.app_id, "demo");
  EXPECT_EQ(request.channel, "beta");
  EXPECT_EQ(request.version, "");
  EXPECT_EQ(request.signing_key, std::filesystem::path("k.pem"));
}

TEST(PublishCli, ReleaseWithoutSigningKeyIsUnsigned) {
  const auto parsed = parse({"release", "--source", "t", "--out", "o", "--app-id", "a", "--channel",
                             "c", "--release-version", "1"});
  ASSERT_TRUE(std::holds_alternative<ReleaseCommand>(parsed));
  EXPECT_FALSE(std::get<ReleaseCommand>(parsed).request.signing_key);
}

TEST(PublishCli, ReadsKeygen) {
  const auto parsed = parse({"keygen", "--private-key", "new.pem"});
  ASSERT_TRUE(std::holds_alternative<KeygenCommand>(parsed));
  EXPECT_EQ(std::get<KeygenCommand>(parsed).private_key, "new.pem");
}

TEST(PublishCli, UsageErrorsEndWithStatusTwo) {
  struct Case {
    std::initializer_list<const char*> arguments;
    std::string first_line;
  };
  for (const Case& c : {
           Case{{}, "A subcommand is required"},
           Case{{"keygen"}, "--private-key is required"},
           Case{{"release", "--source", "t", "--out", "o", "--app-id", "a", "--channel", "c"},
                "--release-version is required"},
           Case{{"keygen", "--private-key", "k", "extra"},
                "The following argument was not expected: extra"},
       }) {
    SCOPED_TRACE(c.first_line);
    const auto parsed = parse(c.arguments);
    const auto* exit = std::get_if<CliExit>(&parsed);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->status, 2);
    EXPECT_EQ(exit->text, c.first_line + "\nRun with --help for more information.\n");
  }
}

TEST(PublishCli, HelpEndsWithStatusZero) {
  const auto parsed = parse({"release", "--help"});
  const auto* exit = std::get_if<CliExit>(&parsed);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->status, 0);
  EXPECT_NE(exit->text.find("--release-version LABEL REQUIRED"), std::string::npos) << exit->text;
}

} // namespace
} // namespace ombrel::publish
