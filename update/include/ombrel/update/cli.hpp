#pragma once

#include <ombrel/tool/command_line.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace ombrel::update {

// Whether changed files are first built from their installed bytes and
// ranges of the blobs (--no-delta turns it off).
enum class Delta { on, off };

// ombrel-update's own options; everything else belongs to the patcher.
struct UpdateArgs {
  // The program name for usage lines, also given to the patcher so that
  // its usage errors name the command the user typed.
  std::string program;
  std::optional<std::filesystem::path> patcher;
  std::optional<std::chrono::seconds> stall_timeout;
  // Attempts in a row that fetch nothing before a run that keeps failing
  // for a passing cause (the network, a stall) gives up; 0 never repeats one.
  std::optional<unsigned> retries;
  // The wait before the first repeat, doubled for each attempt in a row
  // that fetched nothing.
  std::optional<std::chrono::seconds> retry_delay;
  // The patcher's options as typed, in their order.
  std::vector<std::string> patcher_arguments;
  // The user asked for the event lines themselves: they pass through as
  // the patcher prints them.
  bool json_progress = false;
  Delta delta = Delta::on;
};

inline constexpr unsigned k_default_retries = 5;
inline constexpr std::chrono::seconds k_default_retry_delay{1};

// `arguments` is the full argument list, program path first. Only the
// options ombrel-update owns are checked; the patcher checks its own.
// Parsing ends the run with help (status 0) or a usage error (status 2).
[[nodiscard]] std::variant<UpdateArgs, tool::CliExit>
parse_update_args(std::span<const char* const> arguments);

} // namespace ombrel::update
