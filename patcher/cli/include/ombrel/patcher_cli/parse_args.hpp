#pragma once

#include <ombrel/patcher/args.hpp>
#include <ombrel/tool/command_line.hpp>

#include <optional>
#include <span>
#include <string>
#include <variant>

namespace ombrel {

// `arguments` is the full argument list, program path first. `environment_key`
// is the value of OMBREL_MANIFEST_PUBLIC_KEY, read once when the definition is
// built (absent when the variable is unset). Parsing ends the process's
// business with the help screen (status 0) or a usage error (status 2).
[[nodiscard]] std::variant<Args, tool::CliExit>
parse_args(std::span<const char* const> arguments,
           const std::optional<std::string>& environment_key);

} // namespace ombrel
