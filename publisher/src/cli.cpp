#include <ombrel/publisher/cli.hpp>

#include <CLI/CLI.hpp>

#include <sstream>

namespace ombrel::publish {
namespace {

constexpr int k_usage_error = 2;

struct Options {
  std::string private_key;
  std::string source;
  std::string out;
  std::string app_id;
  std::string channel;
  std::string version;
  std::optional<std::string> signing_key;
};

} // namespace

std::variant<KeygenCommand, ReleaseCommand, CliExit>
parse_command_line(std::span<const char* const> arguments) {
  Options options;
  CLI::App app("Make releases that ombrel-patcher installs from any static HTTP server",
               "ombrel-publish");
  app.require_subcommand(1);

  CLI::App* keygen = app.add_subcommand(
      "keygen", "Create an Ed25519 key pair: the private key goes into a new file, the public "
                "key (for --trusted-public-key) to standard output");
  keygen
      ->add_option("--private-key", options.private_key,
                   "File to create for the private key (PEM, PKCS#8, mode 0600); an existing "
                   "file is never overwritten")
      ->type_name("FILE")
      ->required();

  CLI::App* release = app.add_subcommand(
      "release", "Publish a directory as OUT/blobs/{sha256} and OUT/channels/{channel}.json");
  release->add_option("--source", options.source, "Directory holding the release's files")
      ->type_name("DIR")
      ->required();
  release->add_option("--out", options.out, "Directory that the HTTP server serves")
      ->type_name("DIR")
      ->required();
  release->add_option("--app-id", options.app_id, "Application identifier")
      ->type_name("ID")
      ->required();
  release->add_option("--channel", options.channel, "Release channel, e.g. live")
      ->type_name("CHANNEL")
      ->required();
  release->add_option("--release-version", options.version, "Version label of the release")
      ->type_name("LABEL")
      ->required();
  release
      ->add_option("--signing-key", options.signing_key,
                   "Private key file from keygen; without it the manifest is unsigned")
      ->type_name("FILE");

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
  std::optional<std::filesystem::path> signing_key;
  if (options.signing_key) {
    signing_key = *options.signing_key;
  }
  return ReleaseCommand{.request = {.source = options.source,
                                    .out = options.out,
                                    .app_id = options.app_id,
                                    .channel = options.channel,
                                    .version = options.version,
                                    .signing_key = signing_key,
                                    .created_unix = 0}};
}

} // namespace ombrel::publish
