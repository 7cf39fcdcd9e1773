/*
 * Defines the ombrel-publish command line with CLI11 and turns one parse into a Command value.
 * Each add_ function registers a subcommand whose options bind into one shared Options struct, and
 * returns a Subcommand holding a closure that builds that subcommand's request from those fields,
 * so a closure only means something after app.parse has run. parse_command_line first walks the
 * arguments itself with unknown_name to report misspelt options and subcommands with a suggested
 * name, then parses, maps help, version and parse errors to a CliExit, and finally calls make on
 * the subcommand that was parsed. Validators such as byte_size_problem, grace_hours_problem and
 * location_problem reject bad values during parsing, which lets the closures convert those values
 * without checking again.
 */
#include <ombrel/publisher/cli.hpp>

#include <ombrel/tool/similar_name.hpp>

#include <CLI/CLI.hpp>

#include <array>
#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>

namespace ombrel::publish {
namespace {

// Exit status for every rejected command line; help and version output exit with 0.
constexpr int k_usage_error = 2;
constexpr std::string_view k_help_hint = "\nRun with --help for more information.\n";

// One struct serves every subcommand; only the fields bound by the parsed subcommand are set, and
// the rest keep these defaults. --from and --to bind to the same fields in diff, promote and
// rollback.
struct Options {
  std::string private_key;
  std::string source;
  std::string out;
  std::string app_id;
  std::string channel;
  std::string version;
  std::optional<std::string> signing_key;
  std::optional<std::string> public_key;
  std::string from;
  std::optional<std::string> to;
  std::size_t keep = 0;
  // Whole hours only: integer division drops any part of k_default_grace_seconds below an hour.
  std::uint64_t grace_hours = k_default_grace_seconds / 3600;
  Overrides overrides;
  bool dry_run = false;
  bool case_sensitive_only = false;
  bool repair = false;
  bool json = false;
  std::string location;
  std::string endpoint;
  std::optional<std::string> region;
  std::optional<std::string> profile;
  std::string addressing = "path";
  std::size_t jobs = 8;
  std::uint32_t stall_seconds = 60;
  bool public_read = false;
  bool gzip_manifests = false;
  bool collect_garbage = false;
  // Kept as text and converted by byte_size; the default "1M" is 1048576 bytes.
  std::string delta_min_size = "1M";
  bool no_delta_index = false;
};

// Every guard a release or a promotion can meet; a rollback does not check the version.
constexpr std::array k_publish_guards = {Guard::version_not_newer, Guard::unsigned_over_signed,
                                         Guard::app_id_change, Guard::key_change,
                                         Guard::new_unsigned_channel};
constexpr std::array k_rollback_guards = {Guard::unsigned_over_signed, Guard::app_id_change,
                                          Guard::key_change, Guard::new_unsigned_channel};

// Help text for each guard's override flag; the empty return is reached only for a value outside
// the enumeration.
std::string override_help(Guard guard) {
  switch (guard) {
  case Guard::version_not_newer:
    return "Publish even when the version is empty or not newer than the channel's";
  case Guard::unsigned_over_signed:
    return "Publish unsigned on a signed channel: patchers that trust its key will refuse it";
  case Guard::app_id_change:
    return "Publish another app id than the channel's";
  case Guard::key_change:
    return "Publish signed by another key than the channel's: every client must be given the "
           "new key before it can update again";
  case Guard::new_unsigned_channel:
    return "Create a new channel unsigned while other channels in OUT are signed";
  }
  return {};
}

// Ties a registered subcommand to the closure that builds its Command; the CLI::App pointer
// belongs to the parent app.
struct Subcommand {
  CLI::App* command;
  // Reads Options by reference, so it is called only after parsing and while Options is alive.
  std::function<Command()> make;
  // The guards its overrides pass over; none for a subcommand that changes no channel.
  std::span<const Guard> guards;
};

void add_out(CLI::App* command, Options& options) {
  command->add_option("--out", options.out, "Directory that the HTTP server serves")
      ->type_name("DIR")
      ->required();
}

// Each guard becomes a flag named by override_option; the callback adds the guard to
// Options.overrides when the flag is given, so the same Options object must outlive the parse.
void add_overrides(CLI::App* command, Options& options, std::span<const Guard> guards) {
  for (const Guard guard : guards) {
    command->add_flag_callback(
        std::string(override_option(guard)), [&options, guard] { options.overrides.insert(guard); },
        override_help(guard) + " (named in a warning)");
  }
}

void add_json(CLI::App* command, Options& options) {
  command->add_flag("--json", options.json,
                    "Print one JSON document instead of lines (the same facts, under fixed keys)");
}

ReportForm report_form(const Options& options) {
  return options.json ? ReportForm::json : ReportForm::text;
}

// With what = "write" the help reads "Check and report everything, write nothing".
void add_dry_run(CLI::App* command, Options& options, std::string_view what) {
  command->add_flag("--dry-run", options.dry_run,
                    "Check and report everything, " + std::string(what) + " nothing");
}

// Collects every long name of the command's options with its dashes, as the candidates for a
// suggestion.
std::vector<std::string> long_names(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::Option* option : command.get_options()) {
    for (const std::string& name : option->get_lnames()) {
      names.push_back("--" + name);
    }
  }
  return names;
}

// Options are compared without the dashes that every one of them has.
std::string_view without_dashes(std::string_view name) {
  // For a name of dashes only, find_first_not_of gives npos; min clamps it to the size, so substr
  // returns an empty view instead of throwing. "--ouT" becomes "ouT".
  return name.substr(std::min(name.find_first_not_of('-'), name.size()));
}

// Compares without dashes but reports the candidate with them, e.g. "; did you mean --out?"; empty
// when most_similar finds nothing.
std::string suggestion(std::string_view word, const std::vector<std::string>& candidates) {
  std::vector<std::string_view> names;
  for (const std::string& candidate : candidates) {
    names.push_back(without_dashes(candidate));
  }
  const std::optional<std::size_t> nearest = tool::most_similar(without_dashes(word), names);
  return nearest ? "; did you mean " + candidates[*nearest] + "?" : std::string();
}

// CLI11 reports a missing required option before an unexpected one, so a
// misspelt option would be blamed on the one it was meant to be; names are
// checked here first, with the nearest known name as a hint.
std::optional<std::string> unknown_name(const CLI::App& app,
                                        std::span<const Subcommand> subcommands,
                                        std::span<const char* const> arguments) {
  // Starts at the top-level app and moves into the subcommand named by the first positional word;
  // `guards` follows that subcommand so --force is judged against its own guards.
  const CLI::App* command = &app;
  std::span<const Guard> guards;
  // Index 0 holds the program name and is skipped, as CLI11 does.
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string_view token = arguments[i];
    // Everything after "--" is positional, so no further names are checked.
    if (token == "--") {
      return std::nullopt;
    }
    // A lone "-" is not an option; "--out=dir" is looked up as "--out".
    if (token.starts_with("-") && token.size() > 1) {
      const std::string name(token.substr(0, token.find('=')));
      // Only release, promote and rollback have guards, so only there does --force get the message
      // from force_is_gone instead of "unknown option".
      if (name == "--force" && !guards.empty()) {
        return force_is_gone(guards);
      }
      // Looks only in the current command, so before a subcommand word only the app's own options,
      // such as --help and --version, are known.
      const CLI::Option* option = command->get_option_no_throw(name);
      if (option == nullptr) {
        const std::string where = command == &app ? "" : " for " + command->get_name();
        return "unknown option " + name + where + suggestion(name, long_names(*command));
      }
      // An option that takes a value, written without '=', takes the next argument as that value,
      // so "--out release" does not read "release" as a subcommand.
      if (option->get_type_size() != 0 && !token.contains('=')) {
        ++i;
      }
      continue;
    }
    // Inside a subcommand, positional words such as push's LOCATION are left for CLI11 to check.
    if (command != &app) {
      continue;
    }
    // At top level the first positional word must name a subcommand; all names are gathered for
    // the suggestion whether or not one matches.
    std::vector<std::string> names;
    for (const Subcommand& candidate : subcommands) {
      if (candidate.command->get_name() == token) {
        command = candidate.command;
        guards = candidate.guards;
      }
      names.push_back(candidate.command->get_name());
    }
    // No candidate matched, since `command` still points at the app.
    if (command == &app) {
      return "unknown subcommand " + std::string(token) + suggestion(token, names);
    }
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> optional_path(const std::optional<std::string>& text) {
  if (!text) {
    return std::nullopt;
  }
  return std::filesystem::path(*text);
}

Subcommand add_keygen(CLI::App& app, Options& options) {
  CLI::App* keygen = app.add_subcommand(
      "keygen", "Create an Ed25519 key pair: the private key goes into a new file, the public "
                "key (for --trusted-public-key) to standard output");
  keygen
      ->add_option("--private-key", options.private_key,
                   "File to create for the private key (PEM, PKCS#8, mode 0600); an existing "
                   "file is never overwritten")
      ->type_name("FILE")
      ->required();
  // The closure copies the path out of Options when called, after parsing.
  return {keygen, [&options] { return KeygenCommand{.private_key = options.private_key}; }, {}};
}

Subcommand add_public_key(CLI::App& app, Options& options) {
  CLI::App* public_key = app.add_subcommand(
      "public-key", "Print the public key of a private key file, in --trusted-public-key form");
  public_key->add_option("--private-key", options.private_key, "Private key file from keygen")
      ->type_name("FILE")
      ->required();
  return {
      public_key, [&options] { return PublicKeyCommand{.private_key = options.private_key}; }, {}};
}

// A number of bytes, or of KiB, MiB or GiB with the suffix K, M or G;
// nothing for any other text or a count past 64 bits.
std::optional<std::uint64_t> byte_size(std::string_view text) {
  std::uint64_t count = 0;
  const char* const end = text.data() + text.size();
  // from_chars takes no sign or leading space, so "-1" and " 1" are refused; the stop check also
  // requires at least one digit.
  const auto [stop, error] = std::from_chars(text.data(), end, count);
  if (error != std::errc() || stop == text.data()) {
    return std::nullopt;
  }
  const std::string_view suffix(stop, end);
  int shift = 0;
  // Suffixes are case-sensitive and alone: "1M" shifts 1 by 20 to 1048576, while "1m", "1MB" and
  // "1 M" are refused.
  if (suffix == "K") {
    shift = 10;
  } else if (suffix == "M") {
    shift = 20;
  } else if (suffix == "G") {
    shift = 30;
  } else if (!suffix.empty()) {
    return std::nullopt;
  }
  // The count must survive the shift: for G the limit is 2^34 - 1, so "17179869184G" (2^34) is
  // refused because 2^64 does not fit.
  if (count > (std::numeric_limits<std::uint64_t>::max() >> shift)) {
    return std::nullopt;
  }
  return count << shift;
}

// CLI11 treats an empty string from a check as success and any other string as the error message.
std::string byte_size_problem(const std::string& text) {
  if (!byte_size(text)) {
    return text +
           " is not a size: a number of bytes, or of KiB, MiB or GiB with K, M or G after it";
  }
  return {};
}

// --no-delta-index wins over --delta-min-size; 0 means no chunk index is written.
std::uint64_t chunk_index_min_size(const Options& options) {
  return options.no_delta_index ? 0 : byte_size(options.delta_min_size).value_or(0);
}

Subcommand add_release(CLI::App& app, Options& options) {
  CLI::App* release = app.add_subcommand(
      "release", "Publish a directory as OUT/blobs/{sha256}, OUT/releases/{channel}/{version}.json "
                 "and OUT/channels/{channel}.json");
  release->add_option("--source", options.source, "Directory holding the release's files")
      ->type_name("DIR")
      ->required();
  add_out(release, options);
  release->add_option("--app-id", options.app_id, "Application identifier")
      ->type_name("ID")
      ->required();
  release->add_option("--channel", options.channel, "Release channel, e.g. live")
      ->type_name("CHANNEL")
      ->required();
  release
      ->add_option("--release-version", options.version,
                   "Version label; must be newer than the channel's (pre-releases after '-' "
                   "before their release, numbers compare as numbers, a leading v ignored)")
      ->type_name("LABEL")
      ->required();
  release
      ->add_option("--signing-key", options.signing_key,
                   "Private key file from keygen; without it the manifest is unsigned")
      ->type_name("FILE");
  add_overrides(release, options, k_publish_guards);
  add_dry_run(release, options, "write");
  release->add_flag("--case-sensitive-only", options.case_sensitive_only,
                    "Publish paths that differ only in letter case or Unicode normalization, "
                    "with a warning: the release then installs correctly only on case-sensitive "
                    "file systems");
  release
      ->add_option("--delta-min-size", options.delta_min_size,
                   "Write a chunk index for delta updates beside every blob of at least SIZE "
                   "bytes (K, M, G for KiB, MiB, GiB; default 1M; 0 writes none)")
      ->type_name("SIZE")
      ->check(byte_size_problem);
  release->add_flag("--no-delta-index", options.no_delta_index,
                    "Write no chunk index, whatever --delta-min-size says: clients download "
                    "every changed file whole");
  return {release,
          [&options] {
            return ReleaseCommand{
                .request = {.source = options.source,
                            .out = options.out,
                            .app_id = options.app_id,
                            .channel = options.channel,
                            .version = options.version,
                            .signing_key = optional_path(options.signing_key),
                            .created_unix = 0,
                            .overrides = options.overrides,
                            .dry_run = options.dry_run,
                            .case_sensitive_only = options.case_sensitive_only,
                            .now_unix = 0,
                            .chunk_index_min_size = chunk_index_min_size(options)}};
          },
          k_publish_guards};
}

Subcommand add_verify(CLI::App& app, Options& options) {
  CLI::App* verify = app.add_subcommand(
      "verify", "Check that every manifest in OUT reads and verifies as the patcher would read "
                "it, and that every blob it names is there with the right size and SHA-256");
  add_out(verify, options);
  verify->add_option("--channel", options.channel, "Check only this channel and its history")
      ->type_name("CHANNEL");
  verify
      ->add_option("--public-key", options.public_key,
                   "Require every manifest to be signed by this key (base64, 44 characters)")
      ->type_name("KEY");
  CLI::Option* repair =
      verify->add_flag("--repair", options.repair,
                       "First write again every missing or damaged blob that a file of --source "
                       "holds; no manifest changes");
  CLI::Option* source =
      verify->add_option("--source", options.source, "Tree holding the damaged blobs' contents")
          ->type_name("DIR");
  // Each of --repair and --source needs the other, so CLI11 rejects either one given alone.
  repair->needs(source);
  source->needs(repair);
  add_json(verify, options);
  return {
      verify,
      [&options, verify] {
        return VerifyCommand{
            .request = {.out = options.out,
                        .channel = verify->count("--channel") == 0 ? std::nullopt
                                                                   : std::optional(options.channel),
                        .public_key = options.public_key,
                        .repair_source = options.repair
                                             ? std::optional(std::filesystem::path(options.source))
                                             : std::nullopt},
            .form = report_form(options)};
      },
      {}};
}

Subcommand add_list(CLI::App& app, Options& options) {
  CLI::App* list = app.add_subcommand(
      "list", "Show each channel's app id, version, files, bytes, signer and history");
  add_out(list, options);
  add_json(list, options);
  return {list,
          [&options] { return ListCommand{.out = options.out, .form = report_form(options)}; },
          {}};
}

Subcommand add_diff(CLI::App& app, Options& options) {
  CLI::App* diff = app.add_subcommand(
      "diff", "Show the files added, removed and changed between two releases of a channel, and "
              "what an update downloads");
  add_out(diff, options);
  diff->add_option("--channel", options.channel, "Release channel")
      ->type_name("CHANNEL")
      ->required();
  diff->add_option("--from", options.from, "A version in the channel's history")
      ->type_name("VERSION")
      ->required();
  // Left unset, the optional stays empty, which the diff request takes as the channel's current
  // version.
  diff->add_option("--to", options.to, "Another version; the channel's current one if left out")
      ->type_name("VERSION");
  add_json(diff, options);
  return {diff,
          [&options] {
            return DiffCommand{.request = {.out = options.out,
                                           .channel = options.channel,
                                           .from = options.from,
                                           .to = options.to},
                               .form = report_form(options)};
          },
          {}};
}

Subcommand add_promote(CLI::App& app, Options& options) {
  CLI::App* promote = app.add_subcommand(
      "promote", "Publish the release one channel serves on another channel (signed anew)");
  add_out(promote, options);
  promote->add_option("--from", options.from, "Channel whose release is promoted")
      ->type_name("CHANNEL")
      ->required();
  // --to is required, so after a successful parse the optional holds a value; value_or only yields
  // the plain string the request wants.
  promote->add_option("--to", options.to, "Channel that serves it next")
      ->type_name("CHANNEL")
      ->required();
  promote
      ->add_option("--signing-key", options.signing_key,
                   "Private key file; needed when the promoted release is signed")
      ->type_name("FILE");
  add_overrides(promote, options, k_publish_guards);
  add_dry_run(promote, options, "write");
  return {promote,
          [&options] {
            return PromoteRequest{.out = options.out,
                                  .from_channel = options.from,
                                  .to_channel = options.to.value_or(""),
                                  .signing_key = optional_path(options.signing_key),
                                  .overrides = options.overrides,
                                  .dry_run = options.dry_run};
          },
          k_publish_guards};
}

Subcommand add_rollback(CLI::App& app, Options& options) {
  CLI::App* rollback = app.add_subcommand(
      "rollback", "Serve an earlier release from the channel's history again, as it was published");
  add_out(rollback, options);
  rollback->add_option("--channel", options.channel, "Release channel")
      ->type_name("CHANNEL")
      ->required();
  // Rollback takes its version from --to, the same optional field that diff and promote use.
  rollback->add_option("--to", options.to, "Version in the channel's history")
      ->type_name("VERSION")
      ->required();
  add_overrides(rollback, options, k_rollback_guards);
  add_dry_run(rollback, options, "write");
  return {rollback,
          [&options] {
            return RollbackRequest{.out = options.out,
                                   .channel = options.channel,
                                   .version = options.to.value_or(""),
                                   .overrides = options.overrides,
                                   .dry_run = options.dry_run};
          },
          k_rollback_guards};
}

// The grace is counted in seconds; hours whose seconds would pass 64 bits would
// wrap to a grace of almost nothing, and a negative count would wrap too.
std::string grace_hours_problem(const std::string& text) {
  // The largest number of hours whose seconds still fit in 64 bits, so grace_hours * 3600 below
  // cannot wrap.
  constexpr std::uint64_t k_most_hours = std::numeric_limits<std::uint64_t>::max() / 3600;
  std::uint64_t hours = 0;
  const char* const end = text.data() + text.size();
  // stop != end refuses trailing text such as "5h", and from_chars refuses a sign, so "-1" fails
  // here before CLI11 converts the value.
  if (const auto [stop, error] = std::from_chars(text.data(), end, hours);
      error != std::errc() || stop != end || hours > k_most_hours) {
    return text + " is not a number of hours from 0 to " + std::to_string(k_most_hours);
  }
  return {};
}

Subcommand add_gc(CLI::App& app, Options& options) {
  CLI::App* gc = app.add_subcommand(
      "gc", "Remove blobs that no channel and no kept history manifest names, and temporary files "
            "that interrupted runs left behind");
  add_out(gc, options);
  // The option pointer is captured so the closure can tell an absent --keep from --keep 0.
  CLI::Option* keep =
      gc->add_option("--keep", options.keep,
                     "Keep only the newest N history manifests per channel (and the one it serves)")
          ->type_name("N");
  gc->add_option("--grace-hours", options.grace_hours,
                 "Keep the blobs of a replaced channel manifest this long after OUT stopped "
                 "serving it, for clients that fetched it just before (default " +
                     std::to_string(k_default_grace_seconds / 3600) + ")")
      ->type_name("HOURS")
      ->check(grace_hours_problem);
  add_dry_run(gc, options, "remove");
  return {gc,
          [&options, keep] {
            return GcRequest{.out = options.out,
                             .keep =
                                 keep->count() == 0 ? std::nullopt : std::optional(options.keep),
                             .dry_run = options.dry_run,
                             .grace_seconds = options.grace_hours * 3600,
                             .now_unix = 0};
          },
          {}};
}

// The parser's own error message becomes the CLI11 error text for LOCATION.
std::string location_problem(const std::string& text) {
  const auto location = objstore::parse_bucket_location(text);
  return location ? std::string() : location.error().message();
}

Subcommand add_push(CLI::App& app, Options& options) {
  CLI::App* push = app.add_subcommand(
      "push", "Upload what OUT serves to an S3-compatible bucket, channel manifests last, only "
              "what the bucket lacks");
  add_out(push, options);
  push->add_option("LOCATION", options.location, "Where in the store: s3://BUCKET/PREFIX")
      ->required()
      ->check(location_problem);
  push->add_option("--endpoint", options.endpoint, "The store's address, e.g. https://host:port")
      ->type_name("URL")
      ->required();
  push->add_option("--region", options.region,
                   "Region to sign for (default AWS_REGION, AWS_DEFAULT_REGION, the profile's, "
                   "us-east-1)")
      ->type_name("REGION");
  push->add_option("--profile", options.profile,
                   "Profile of the shared credentials and config files (default AWS_PROFILE)")
      ->type_name("NAME");
  push->add_option("--addressing", options.addressing,
                   "Name the bucket in the path or in the host name (default path)")
      ->type_name("path|virtual")
      ->check(CLI::IsMember({"path", "virtual"}));
  push->add_flag("--public-read", options.public_read, "Make every uploaded object public-read");
  push->add_flag("--gzip-manifests", options.gzip_manifests,
                 "Store manifests gzip-encoded, with Content-Encoding: gzip");
  push->add_option("--jobs", options.jobs, "Uploads at once (default 8)")
      ->type_name("N")
      ->check(CLI::Range(std::size_t{1}, std::size_t{64}));
  push->add_option("--stall-seconds", options.stall_seconds,
                   "Give up on a request that moves less than 1 KiB a second for this long; a "
                   "listing page or a removal after five times as long in all (default 60)")
      ->type_name("SECONDS")
      ->check(CLI::Range(std::uint32_t{1}, std::uint32_t{3600}));
  push->add_flag("--gc", options.collect_garbage,
                 "Then remove the bucket's blobs that no manifest there names, older than the "
                 "grace period");
  // Shares grace_hours with gc's option of the same name; only the parsed subcommand sets it.
  push->add_option("--grace-hours", options.grace_hours,
                   "With --gc, keep unnamed blobs this long after they were stored, for a push "
                   "running at the same time and clients of a replaced manifest (default " +
                       std::to_string(k_default_grace_seconds / 3600) + ")")
      ->type_name("HOURS")
      ->check(grace_hours_problem);
  add_dry_run(push, options, "upload or remove");
  return {push,
          [&options] {
            return PushCommand{
                .out = options.out,
                .location = *objstore::parse_bucket_location(options.location),
                .endpoint = options.endpoint,
                .region = options.region,
                .profile = options.profile,
                .addressing = options.addressing == "virtual" ? objstore::Addressing::virtual_host
                                                              : objstore::Addressing::path,
                .visibility =
                    options.public_read ? Visibility::public_read : Visibility::private_objects,
                .manifest_encoding =
                    options.gzip_manifests ? ManifestEncoding::gzip : ManifestEncoding::identity,
                .jobs = options.jobs,
                .dry_run = options.dry_run,
                .collect_garbage = options.collect_garbage,
                .grace_seconds = options.grace_hours * 3600,
                .stall_seconds = options.stall_seconds};
          },
          {}};
}

} // namespace

Command parse_command_line(std::span<const char* const> arguments) {
  // Declared before app and the subcommands, whose callbacks and closures hold references to it,
  // and outlives every use within this function.
  Options options;
  CLI::App app("Make releases that ombrel-patcher installs from any static HTTP server, and "
               "look after them",
               "ombrel-publish");
  // Exactly one subcommand must be given.
  app.require_subcommand(1);
  app.set_version_flag("--version", "ombrel-publish " OMBREL_VERSION, "Print the version");
  const std::array subcommands = {add_keygen(app, options),  add_public_key(app, options),
                                  add_release(app, options), add_verify(app, options),
                                  add_list(app, options),    add_diff(app, options),
                                  add_promote(app, options), add_rollback(app, options),
                                  add_gc(app, options),      add_push(app, options)};

  // Runs before app.parse so that a misspelt name is reported as such, not as a missing required
  // option.
  if (const auto unknown = unknown_name(app, subcommands, arguments)) {
    return CliExit{.status = k_usage_error, .text = *unknown + std::string(k_help_hint)};
  }
  try {
    // CLI11 takes argc and argv including the program name at index 0.
    app.parse(static_cast<int>(arguments.size()), arguments.data());
  } catch (const CLI::ParseError& error) {
    std::ostringstream out;
    std::ostringstream err;
    // app.exit writes help or version text to out and returns 0; for a real error it writes to err
    // and returns nonzero, and that status is replaced by k_usage_error.
    if (app.exit(error, out, err) == 0) {
      return CliExit{.status = 0, .text = out.str()};
    }
    return CliExit{.status = k_usage_error, .text = err.str()};
  }
  // Builds the Command of the one subcommand that was parsed.
  for (const Subcommand& subcommand : subcommands) {
    if (subcommand.command->parsed()) {
      return subcommand.make();
    }
  }
  // require_subcommand(1) leaves no way here.
  return CliExit{.status = k_usage_error,
                 .text = "A subcommand is required" + std::string(k_help_hint)};
}

} // namespace ombrel::publish
