#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace ombrel {

// The parsed command line, one field per option in option-table order.
struct Args {
  std::filesystem::path install_dir;
  std::string server;
  std::string channel;
  std::optional<std::string> trusted_public_key;
  bool prune = false;
  bool json_progress = false;
  std::optional<std::filesystem::path> state_dir;
};

// Parsing ended the process's business: the help screen (status 0, standard
// output) or a usage error (status 2, standard error).
struct CliExit {
  int status;
  std::string text;
};

// `arguments` is the full argument list, program path first. `environment_key`
// is the value of OMBREL_MANIFEST_PUBLIC_KEY, read once when the definition is
// built (absent when the variable is unset).
[[nodiscard]] std::variant<Args, CliExit>
parse_args(std::span<const char* const> arguments,
           const std::optional<std::string>& environment_key);

} // namespace ombrel
