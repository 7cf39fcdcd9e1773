#include <ombrel/publisher/cli.hpp>

#include <ombrel/publisher/nearest_name.hpp>

#include <CLI/CLI.hpp>

#include <sstream>

namespace ombrel::publish {
namespace {

constexpr int k_usage_error = 2;
constexpr std::string_view k_help_hint = "\nRun with --help for more information.\n";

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
  std::uint64_t grace_hours = k_default_grace_seconds / 3600;
  bool force = false;
  bool dry_run = false;
  bool case_sensitive_only = false;
};

void add_out(CLI::App* command, Options& options) {
  command->add_option("--out", options.out, "Directory that the HTTP server serves")
      ->type_name("DIR")
      ->required();
}

void add_force(CLI::App* command, Options& options) {
  command->add_flag("--force", options.force,
                    "Publish even when the channel is signed and this is not, the app id "
                    "differs, or the version is empty or not newer (each named in a warning)");
}

void add_dry_run(CLI::App* command, Options& options, std::string_view what) {
  command->add_flag("--dry-run", options.dry_run,
                    "Check and report everything, " + std::string(what) + " nothing");
}

std::vector<std::string> long_names(const CLI::App& command) {
  std::vector<std::string> names;
  for (const CLI::Option* option : command.get_options()) {
    for (const std::string& name : option->get_lnames()) {
      names.push_back("--" + name);
    }
  }
  return names;
}

std::string suggestion(std::string_view word, const std::vector<std::string>& candidates) {
  const std::optional<std::string> nearest = nearest_name(word, candidates);
  return nearest ? "; did you mean " + *nearest + "?" : std::string();
}

// CLI11 reports a missing required option before an unexpected one, so a
// misspelt option would be blamed on the one it was meant to be; names are
// checked here first, with the nearest known name as a hint.
std::optional<std::string> unknown_name(const CLI::App& app,
                                        std::span<const char* const> arguments) {
  const CLI::App* command = &app;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string_view token = arguments[i];
    if (token == "--") {
      return std::nullopt;
    }
    if (token.starts_with("-") && token.size() > 1) {
      const std::string name(token.substr(0, token.find('=')));
      const CLI::Option* option = command->get_option_no_throw(name);
      if (option == nullptr) {
        const std::string where = command == &app ? "" : " for " + command->get_name();
        return "unknown option " + name + where + suggestion(name, long_names(*command));
      }
      if (option->get_type_size() != 0 && !token.contains('=')) {
        ++i;
      }
      continue;
    }
    if (command != &app) {
      continue;
    }
    std::vector<std::string> names;
    for (const CLI::App* candidate : app.get_subcommands({})) {
      if (candidate->get_name() == token) {
        command = candidate;
      }
      names.push_back(candidate->get_name());
    }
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

} // namespace

Command parse_command_line(std::span<const char* const> arguments) {
  Options options;
  CLI::App app("Make releases that ombrel-patcher installs from any static HTTP server, and "
               "look after them",
               "ombrel-publish");
  app.require_subcommand(1);
  app.set_version_flag("--version", "ombrel-publish " OMBREL_VERSION, "Print the version");

  CLI::App* keygen = app.add_subcommand(
      "keygen", "Create an Ed25519 key pair: the private key goes into a new file, the public "
                "key (for --trusted-public-key) to standard output");
  keygen
      ->add_option("--private-key", options.private_key,
                   "File to create for the private key (PEM, PKCS#8, mode 0600); an existing "
                   "file is never overwritten")
      ->type_name("FILE")
      ->required();

  CLI::App* public_key = app.add_subcommand(
      "public-key", "Print the public key of a private key file, in --trusted-public-key form");
  public_key->add_option("--private-key", options.private_key, "Private key file from keygen")
      ->type_name("FILE")
      ->required();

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
                   "Version label; must be newer than the channel's (numeric dot-separated parts "
                   "compare as numbers, other parts by their bytes)")
      ->type_name("LABEL")
      ->required();
  release
      ->add_option("--signing-key", options.signing_key,
                   "Private key file from keygen; without it the manifest is unsigned")
      ->type_name("FILE");
  add_force(release, options);
  add_dry_run(release, options, "write");
  release->add_flag("--case-sensitive-only", options.case_sensitive_only,
                    "Publish paths that differ only in letter case or Unicode normalization, "
                    "with a warning: the release then installs correctly only on case-sensitive "
                    "file systems");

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

  CLI::App* list = app.add_subcommand(
      "list", "Show each channel's app id, version, files, bytes, signer and history");
  add_out(list, options);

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
  diff->add_option("--to", options.to, "Another version; the channel's current one if left out")
      ->type_name("VERSION");

  CLI::App* promote = app.add_subcommand(
      "promote", "Publish the release one channel serves on another channel (signed anew)");
  add_out(promote, options);
  promote->add_option("--from", options.from, "Channel whose release is promoted")
      ->type_name("CHANNEL")
      ->required();
  promote->add_option("--to", options.to, "Channel that serves it next")
      ->type_name("CHANNEL")
      ->required();
  promote
      ->add_option("--signing-key", options.signing_key,
                   "Private key file; needed when the promoted release is signed")
      ->type_name("FILE");
  add_force(promote, options);
  add_dry_run(promote, options, "write");

  CLI::App* rollback = app.add_subcommand(
      "rollback", "Serve an earlier release from the channel's history again, as it was published");
  add_out(rollback, options);
  rollback->add_option("--channel", options.channel, "Release channel")
      ->type_name("CHANNEL")
      ->required();
  rollback->add_option("--to", options.to, "Version in the channel's history")
      ->type_name("VERSION")
      ->required();
  add_force(rollback, options);
  add_dry_run(rollback, options, "write");

  CLI::App* gc = app.add_subcommand(
      "gc", "Remove blobs that no channel and no kept history manifest names, and temporary files "
            "that interrupted runs left behind");
  add_out(gc, options);
  CLI::Option* keep =
      gc->add_option("--keep", options.keep,
                     "Keep only the newest N history manifests per channel (and the one it serves)")
          ->type_name("N");
  gc->add_option("--grace-hours", options.grace_hours,
                 "Keep the blobs of a replaced channel manifest this long after OUT stopped "
                 "serving it, for clients that fetched it just before (default " +
                     std::to_string(k_default_grace_seconds / 3600) + ")")
      ->type_name("HOURS");
  add_dry_run(gc, options, "remove");

  if (const auto unknown = unknown_name(app, arguments)) {
    return CliExit{.status = k_usage_error, .text = *unknown + std::string(k_help_hint)};
  }
  try {
    app.parse(static_cast<int>(arguments.size()), arguments.data());
  } catch (const CLI::ParseError& error) {
    std::ostringstream out;
    std::ostringstream err;
    if (app.exit(error, out, err) == 0) {
      return CliExit{.status = 0, .text = out.str()};
    }
    return CliExit{.status = k_usage_error, .text = err.str()};
  }

  if (keygen->parsed()) {
    return KeygenCommand{.private_key = options.private_key};
  }
  if (public_key->parsed()) {
    return PublicKeyCommand{.private_key = options.private_key};
  }
  if (verify->parsed()) {
    return VerifyRequest{
        .out = options.out,
        .channel = verify->count("--channel") == 0 ? std::nullopt : std::optional(options.channel),
        .public_key = options.public_key};
  }
  if (list->parsed()) {
    return ListCommand{.out = options.out};
  }
  if (diff->parsed()) {
    return DiffRequest{
        .out = options.out, .channel = options.channel, .from = options.from, .to = options.to};
  }
  if (promote->parsed()) {
    return PromoteRequest{.out = options.out,
                          .from_channel = options.from,
                          .to_channel = options.to.value_or(""),
                          .signing_key = optional_path(options.signing_key),
                          .force = options.force,
                          .dry_run = options.dry_run};
  }
  if (rollback->parsed()) {
    return RollbackRequest{.out = options.out,
                           .channel = options.channel,
                           .version = options.to.value_or(""),
                           .force = options.force,
                           .dry_run = options.dry_run};
  }
  if (gc->parsed()) {
    return GcRequest{.out = options.out,
                     .keep = keep->count() == 0 ? std::nullopt : std::optional(options.keep),
                     .dry_run = options.dry_run,
                     .grace_seconds = options.grace_hours * 3600,
                     .now_unix = 0};
  }
  return ReleaseCommand{.request = {.source = options.source,
                                    .out = options.out,
                                    .app_id = options.app_id,
                                    .channel = options.channel,
                                    .version = options.version,
                                    .signing_key = optional_path(options.signing_key),
                                    .created_unix = 0,
                                    .force = options.force,
                                    .dry_run = options.dry_run,
                                    .case_sensitive_only = options.case_sensitive_only}};
}

} // namespace ombrel::publish
