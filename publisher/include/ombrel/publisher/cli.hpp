#pragma once

#include <ombrel/publisher/release.hpp>

#include <filesystem>
#include <span>
#include <string>
#include <variant>

namespace ombrel::publish {

struct KeygenCommand {
  std::filesystem::path private_key;
};

// The request's created_unix is left at 0 for the tool to fill in.
struct ReleaseCommand {
  ReleaseRequest request;
};

// Parsing ended the process's business: a help screen (status 0, standard
// output) or a usage error (status 2, standard error).
struct CliExit {
  int status;
  std::string text;
};

// `arguments` is the full argument list, program path first.
[[nodiscard]] std::variant<KeygenCommand, ReleaseCommand, CliExit>
parse_command_line(std::span<const char* const> arguments);

} // namespace ombrel::publish
