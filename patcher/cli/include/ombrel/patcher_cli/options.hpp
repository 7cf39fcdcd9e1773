#pragma once

// The option table behind parse_args, shared by the parser, the help screen,
// the usage-error texts and ombrel-update's help, so each option is described
// in one place.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ombrel::cli {

enum class ValueKind {
  path, // any bytes
  text, // must be valid UTF-8
  flag, // no value; presence sets it
  help, // prints the help screen
};

struct OptionSpec {
  std::string_view long_name;  // without the leading "--"
  std::string_view value_name; // empty for flags and help
  ValueKind kind;

  [[nodiscard]] bool takes_value() const noexcept {
    return kind == ValueKind::path || kind == ValueKind::text;
  }
};

// Index of each option in k_options; also the order of the help screen.
enum Option : std::size_t {
  k_install_dir,
  k_server,
  k_channel,
  k_trusted_public_key,
  k_prune,
  k_json_progress,
  k_state_dir,
  k_help,
  k_option_count,
};

inline constexpr std::array<OptionSpec, k_option_count> k_options{{
    {"install-dir", "INSTALL_DIR", ValueKind::path},
    {"server", "SERVER", ValueKind::text},
    {"channel", "CHANNEL", ValueKind::text},
    {"trusted-public-key", "TRUSTED_PUBLIC_KEY", ValueKind::text},
    {"prune", "", ValueKind::flag},
    {"json-progress", "", ValueKind::flag},
    {"state-dir", "STATE_DIR", ValueKind::path},
    {"help", "", ValueKind::help},
}};

// The options every run needs, in the order they are listed when missing.
inline constexpr std::array<Option, 2> k_required{k_install_dir, k_server};

inline constexpr std::string_view k_environment_variable = "OMBREL_MANIFEST_PUBLIC_KEY";
inline constexpr std::string_view k_default_channel = "live";
inline constexpr std::string_view k_command_name = "ombrel-patcher";
inline constexpr std::string_view k_about =
    "Patch or repair a local install from an Ombrel patch server";

[[nodiscard]] std::optional<Option> find_long_option(std::string_view name);

// "--server <SERVER>" for valued options, "--prune" for flags.
[[nodiscard]] std::string option_display(Option option);

// "{program} [OPTIONS] --install-dir <INSTALL_DIR> --server <SERVER>"
[[nodiscard]] std::string full_usage(std::string_view program);
// "{program} --install-dir <INSTALL_DIR> --server <SERVER>" and then every
// option in `used` that is not already there, in the order given.
[[nodiscard]] std::string usage_with(std::string_view program, std::span<const Option> used);

// The long option most like `name` (both without dashes), if any is close.
[[nodiscard]] std::optional<Option> similar_long_option(std::string_view name);

// A usage error as printed: "error: {message}", the tip naming `similar` if
// any, the usage line, and the pointer to --help; every usage error has all
// but the tip, so a script can find each part in its place.
struct UsageError {
  std::string message;
  std::optional<Option> similar;
  std::string usage;
};
[[nodiscard]] std::string render_usage_error(const UsageError& error);

[[nodiscard]] std::string render_help(std::string_view program,
                                      const std::optional<std::string>& environment_key);

} // namespace ombrel::cli
