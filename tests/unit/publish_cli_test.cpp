/*
 * Checks that parse_command_line turns an argument vector into one alternative of the Command
 * variant. A subcommand yields its command or request. Parsing that stops early yields a CliExit
 * holding an exit status and the text to print. Every test goes through the parse helper below, so
 * the listed arguments start at the subcommand. Usage errors end with status 2: a one-line reason
 * and a fixed hint to run with --help. --help and --version end with status 0.
 */
#include <ombrel/publisher/cli.hpp>

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace ombrel::publish {
namespace {

// Builds the argument vector a shell would pass: the program name first, then the given arguments
// in order. Tests therefore name only what follows the program name.
Command parse(std::initializer_list<const char*> arguments) {
  std::vector<const char*> all = {"ombrel-publish"};
  all.insert(all.end(), arguments);
  return parse_command_line(all);
}

// --out=site and --out site are read alike. The empty --release-version is accepted here; refusing
// an empty version is left to the release itself, as publish_test shows. Without any override flag
// the override set is empty and both booleans stay false.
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
  EXPECT_TRUE(request.overrides.empty());
  EXPECT_FALSE(request.dry_run || request.case_sensitive_only);
}

// Each of the five override flags adds exactly one Guard to the set. --dry-run and
// --case-sensitive-only only set their own booleans.
TEST(PublishCli, ReadsReleaseFlags) {
  const auto parsed = parse({"release", "--source", "t", "--out", "o", "--app-id", "a", "--channel",
                             "c", "--release-version", "1", "--allow-not-newer", "--allow-unsigned",
                             "--allow-app-id-change", "--rotate-key",
                             "--allow-new-unsigned-channel", "--dry-run", "--case-sensitive-only"});
  const auto* release = std::get_if<ReleaseCommand>(&parsed);
  ASSERT_NE(release, nullptr);
  EXPECT_EQ(release->request.overrides,
            (Overrides{Guard::version_not_newer, Guard::unsigned_over_signed, Guard::app_id_change,
                       Guard::key_change, Guard::new_unsigned_channel}));
  EXPECT_TRUE(release->request.dry_run);
  EXPECT_TRUE(release->request.case_sensitive_only);
}

// --json switches the report form of verify, list and diff from text to json. gc does not accept
// it and refuses it as a usage error.
TEST(PublishCli, JsonIsAFormOfTheReadOnlyCommandsAlone) {
  // Returns the report form of whichever read-only command was parsed. It returns nullopt for any
  // other alternative, CliExit included, so a usage error fails the comparison instead of passing
  // it.
  const auto form = [](const Command& parsed) -> std::optional<ReportForm> {
    if (const auto* verify = std::get_if<VerifyCommand>(&parsed)) {
      return verify->form;
    }
    if (const auto* list = std::get_if<ListCommand>(&parsed)) {
      return list->form;
    }
    if (const auto* diff = std::get_if<DiffCommand>(&parsed)) {
      return diff->form;
    }
    return std::nullopt;
  };
  // The vector is taken by value each round, so appending --json changes only this round's copy.
  // arguments[1] names the subcommand in any failure message.
  for (std::vector<const char*> arguments :
       {std::vector<const char*>{"ombrel-publish", "verify", "--out", "o"},
        {"ombrel-publish", "list", "--out", "o"},
        {"ombrel-publish", "diff", "--out", "o", "--channel", "c", "--from", "1"}}) {
    // Without --json the form must be text.
    EXPECT_EQ(form(parse_command_line(arguments)), ReportForm::text) << arguments[1];
    arguments.push_back("--json");
    EXPECT_EQ(form(parse_command_line(arguments)), ReportForm::json) << arguments[1];
  }
  const auto refused = parse({"gc", "--out", "o", "--json"});
  ASSERT_TRUE(std::holds_alternative<CliExit>(refused));
  EXPECT_EQ(std::get<CliExit>(refused).status, 2);
}

TEST(PublishCli, ReadsTheLookAfterCommands) {
  {
    const auto parsed = parse({"verify", "--out", "o"});
    const auto* verify = std::get_if<VerifyCommand>(&parsed);
    ASSERT_NE(verify, nullptr);
    // With --channel and --public-key left out, both stay unset (nullopt) rather than empty
    // strings.
    EXPECT_EQ(std::tuple(verify->request.out, verify->request.channel, verify->request.public_key),
              std::tuple(std::filesystem::path("o"), std::optional<std::string>(),
                         std::optional<std::string>()));
  }
  {
    // --repair with --source fills repair_source. Each option needs the other, as the usage-error
    // cases show.
    const auto parsed = parse({"verify", "--out", "o", "--repair", "--source", "tree"});
    const auto* verify = std::get_if<VerifyCommand>(&parsed);
    ASSERT_NE(verify, nullptr);
    EXPECT_EQ(verify->request.repair_source, std::optional<std::filesystem::path>("tree"));
  }
  {
    // An empty --channel is kept as a present but empty value, which differs from leaving the
    // option out.
    const auto parsed = parse({"verify", "--out", "o", "--channel", "", "--public-key", "K"});
    const auto* verify = std::get_if<VerifyCommand>(&parsed);
    ASSERT_NE(verify, nullptr);
    EXPECT_EQ(verify->request.channel, std::optional<std::string>(""));
    EXPECT_EQ(verify->request.public_key, std::optional<std::string>("K"));
  }
  {
    // promote parses straight into a PromoteRequest alternative rather than a wrapping command.
    // --rotate-key maps to Guard::key_change, and dry_run stays false without --dry-run.
    const auto parsed = parse({"promote", "--out", "o", "--from", "beta", "--to", "live",
                               "--signing-key", "k.pem", "--rotate-key"});
    const auto* promote = std::get_if<PromoteRequest>(&parsed);
    ASSERT_NE(promote, nullptr);
    EXPECT_EQ(std::tuple(promote->from_channel, promote->to_channel, promote->overrides,
                         promote->dry_run),
              std::tuple("beta", "live", Overrides{Guard::key_change}, false));
    EXPECT_EQ(promote->signing_key, std::filesystem::path("k.pem"));
  }
  {
    // rollback takes --to as the version to go back to and accepts the override flags as release
    // does.
    const auto parsed = parse({"rollback", "--out", "o", "--channel", "live", "--to", "1.0",
                               "--dry-run", "--allow-app-id-change"});
    const auto* rollback = std::get_if<RollbackRequest>(&parsed);
    ASSERT_NE(rollback, nullptr);
    EXPECT_EQ(
        std::tuple(rollback->channel, rollback->version, rollback->dry_run, rollback->overrides),
        std::tuple("live", "1.0", true, Overrides{Guard::app_id_change}));
  }
  {
    const auto parsed = parse({"gc", "--out", "o"});
    const auto* gc = std::get_if<GcRequest>(&parsed);
    ASSERT_NE(gc, nullptr);
    // Leaving --keep out gives nullopt. The --keep 0 case below is a present zero, which is a
    // different value.
    EXPECT_EQ(gc->keep, std::nullopt);
    // 5124095576030431 is the largest accepted hour count: times 3600 it is 18446744073709551600,
    // which is 15 short of 2^64 - 1. One hour more is refused in the usage-error cases.
    const auto longest = parse({"gc", "--out", "o", "--grace-hours", "5124095576030431"});
    ASSERT_TRUE(std::holds_alternative<GcRequest>(longest));
    EXPECT_EQ(std::get<GcRequest>(longest).grace_seconds, 5124095576030431u * 3600u);
    const auto kept = parse({"gc", "--out", "o", "--keep", "0", "--dry-run"});
    ASSERT_TRUE(std::holds_alternative<GcRequest>(kept));
    EXPECT_EQ(std::get<GcRequest>(kept).keep, std::optional<std::size_t>(0));
    EXPECT_TRUE(std::get<GcRequest>(kept).dry_run);
  }
  {
    const auto plain = parse({"push", "--out", "o", "s3://b/game/", "--endpoint", "http://h:1"});
    const auto* push = std::get_if<PushCommand>(&plain);
    ASSERT_NE(push, nullptr);
    EXPECT_EQ(std::tuple(push->location.bucket, push->location.prefix, push->endpoint, push->jobs,
                         push->addressing, push->visibility, push->manifest_encoding,
                         push->collect_garbage, push->grace_seconds),
              std::tuple("b", "game", "http://h:1", 8u, objstore::Addressing::path,
                         Visibility::private_objects, ManifestEncoding::identity, false,
                         k_default_grace_seconds));
    const auto every = parse({"push",
                              "--out",
                              "o",
                              "s3://b",
                              "--endpoint",
                              "https://h",
                              "--region",
                              "eu-west-3",
                              "--profile",
                              "ci",
                              "--addressing",
                              "virtual",
                              "--public-read",
                              "--gzip-manifests",
                              "--jobs",
                              "16",
                              "--dry-run",
                              "--gc",
                              "--grace-hours",
                              "2"});
    ASSERT_TRUE(std::holds_alternative<PushCommand>(every));
    const auto& all = std::get<PushCommand>(every);
    EXPECT_EQ(std::tuple(all.location.prefix, all.region, all.profile, all.addressing,
                         all.visibility, all.manifest_encoding, all.jobs, all.dry_run,
                         all.collect_garbage, all.grace_seconds),
              std::tuple("", std::optional<std::string>("eu-west-3"),
                         std::optional<std::string>("ci"), objstore::Addressing::virtual_host,
                         Visibility::public_read, ManifestEncoding::gzip, 16u, true, true, 7200u));
  }
  {
    const auto parsed = parse({"diff", "--out", "o", "--channel", "live", "--from", "1.0"});
    const auto* diff = std::get_if<DiffCommand>(&parsed);
    ASSERT_NE(diff, nullptr);
    EXPECT_EQ(std::tuple(diff->request.channel, diff->request.from, diff->request.to),
              std::tuple("live", "1.0", std::optional<std::string>()));
  }
  {
    // public-key reads the private key file named by --private-key.
    const auto parsed = parse({"public-key", "--private-key", "k.pem"});
    ASSERT_TRUE(std::holds_alternative<PublicKeyCommand>(parsed));
    EXPECT_EQ(std::get<PublicKeyCommand>(parsed).private_key, "k.pem");
  }
}

// With no --signing-key the optional path stays empty, and an empty path is what makes the release
// unsigned.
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

// Each case gives the arguments and the exact first line of the error; the loop appends the fixed
// --help hint before comparing.
TEST(PublishCli, UsageErrorsEndWithStatusTwo) {
  struct Case {
    std::initializer_list<const char*> arguments;
    std::string first_line;
  };
  // A misspelt option or subcommand gets a "did you mean" only when a close name exists; --zzz and
  // frobnicate get none. The rollback --force message leaves --allow-not-newer out of its list,
  // unlike release and promote.
  for (const Case& c : {
           Case{{}, "A subcommand is required"},
           Case{{"keygen"}, "--private-key is required"},
           Case{{"release", "--source", "t", "--out", "o", "--app-id", "a", "--channel", "c"},
                "--release-version is required"},
           Case{{"keygen", "--private-key", "k", "extra"},
                "The following argument was not expected: extra"},
           // A misspelt option is named before the one it was meant to be is missed.
           Case{{"release", "--chanel", "c", "--source", "s"},
                "unknown option --chanel for release; did you mean --channel?"},
           Case{{"release", "--out=o", "--sign-key=k"},
                "unknown option --sign-key for release; did you mean --signing-key?"},
           Case{{"gc", "--out", "o", "--zzz"}, "unknown option --zzz for gc"},
           // Hours are counted in seconds: no more of them than 64 bits of seconds hold.
           Case{{"gc", "--out", "o", "--grace-hours", "-1"},
                "--grace-hours: -1 is not a number of hours from 0 to 5124095576030431"},
           Case{{"gc", "--out", "o", "--grace-hours", "5124095576030432"},
                "--grace-hours: 5124095576030432 is not a number of hours from 0 to "
                "5124095576030431"},
           Case{{"push", "--out", "o", "b/game", "--endpoint", "http://h"},
                "LOCATION: \"b/game\" is not an s3://BUCKET/PREFIX location"},
           Case{{"push", "--out", "o", "s3://b"}, "--endpoint is required"},
           Case{{"push", "--out", "o", "s3://b", "--endpoint", "http://h", "--addressing", "dns"},
                "--addressing: dns not in {path,virtual}"},
           Case{{"push", "--out", "o", "s3://b", "--endpoint", "http://h", "--jobs", "0"},
                "--jobs: Value 0 not in range 1 to 64"},
           Case{{"verify", "--out", "o", "--repair"}, "--repair requires --source"},
           Case{{"verify", "--out", "o", "--source", "s"}, "--source requires --repair"},
           Case{{"relase"}, "unknown subcommand relase; did you mean release?"},
           Case{{"promte"}, "unknown subcommand promte; did you mean promote?"},
           Case{{"frobnicate"}, "unknown subcommand frobnicate"},
           Case{{"--verison"}, "unknown option --verison; did you mean --version?"},
           // One override per guard replaced the option that passed over them all.
           Case{{"release", "--out", "o", "--force"},
                "--force is gone: name the guard to pass over with --allow-not-newer, "
                "--allow-unsigned, --allow-app-id-change, --rotate-key or "
                "--allow-new-unsigned-channel"},
           Case{{"promote", "--force", "--out", "o"},
                "--force is gone: name the guard to pass over with --allow-not-newer, "
                "--allow-unsigned, --allow-app-id-change, --rotate-key or "
                "--allow-new-unsigned-channel"},
           Case{{"rollback", "--force"},
                "--force is gone: name the guard to pass over with --allow-unsigned, "
                "--allow-app-id-change, --rotate-key or --allow-new-unsigned-channel"},
           // A value that looks like an option is still the value of the option before it.
           Case{{"release", "--release-version", "--force", "--source", "s", "--out", "o",
                 "--app-id", "a"},
                "--channel is required"},
       }) {
    SCOPED_TRACE(c.first_line);
    const auto parsed = parse(c.arguments);
    const auto* exit = std::get_if<CliExit>(&parsed);
    ASSERT_NE(exit, nullptr);
    EXPECT_EQ(exit->status, 2);
    // The whole text is compared, so the hint line and its trailing newline are part of what
    // callers print.
    EXPECT_EQ(exit->text, c.first_line + "\nRun with --help for more information.\n");
  }
}

// Help for release must list --release-version marked REQUIRED, along with --case-sensitive-only.
// Help for each of the six other listed subcommands must show --out as required.
TEST(PublishCli, HelpEndsWithStatusZero) {
  const auto parsed = parse({"release", "--help"});
  const auto* exit = std::get_if<CliExit>(&parsed);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->status, 0);
  EXPECT_NE(exit->text.find("--release-version LABEL REQUIRED"), std::string::npos) << exit->text;
  EXPECT_NE(exit->text.find("--case-sensitive-only"), std::string::npos) << exit->text;
  for (const char* subcommand : {"verify", "list", "diff", "promote", "rollback", "gc"}) {
    SCOPED_TRACE(subcommand);
    const auto help = parse({subcommand, "--help"});
    ASSERT_TRUE(std::holds_alternative<CliExit>(help));
    EXPECT_EQ(std::get<CliExit>(help).status, 0);
    EXPECT_NE(std::get<CliExit>(help).text.find("--out DIR REQUIRED"), std::string::npos)
        << std::get<CliExit>(help).text;
  }
}

TEST(PublishCli, VersionEndsWithStatusZero) {
  const auto parsed = parse({"--version"});
  const auto* exit = std::get_if<CliExit>(&parsed);
  ASSERT_NE(exit, nullptr);
  EXPECT_EQ(exit->status, 0);
  // OMBREL_VERSION is a string literal joined to the surrounding literals at compile time. The
  // expected text is therefore the program name, a space, the version and a newline.
  EXPECT_EQ(exit->text, "ombrel-publish " OMBREL_VERSION "\n");
}

} // namespace
} // namespace ombrel::publish
