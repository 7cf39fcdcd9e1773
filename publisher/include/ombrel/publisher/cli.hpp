#pragma once

#include <ombrel/publisher/catalog.hpp>
#include <ombrel/publisher/collect_garbage.hpp>
#include <ombrel/publisher/release.hpp>
#include <ombrel/publisher/republish.hpp>
#include <ombrel/publisher/verify.hpp>
#include <ombrel/tool/command_line.hpp>

#include <filesystem>
#include <span>
#include <string>
#include <variant>

namespace ombrel::publish {

struct KeygenCommand {
  std::filesystem::path private_key;
};

struct PublicKeyCommand {
  std::filesystem::path private_key;
};

// The request's created_unix and now_unix are left at 0 for the tool to fill
// in, as is every other request's now_unix.
struct ReleaseCommand {
  ReleaseRequest request;
};

// How a read-only subcommand answers on standard output: lines for people,
// or one JSON document for scripts.
enum class ReportForm { text, json };

struct VerifyCommand {
  VerifyRequest request;
  ReportForm form = ReportForm::text;
};

struct ListCommand {
  std::filesystem::path out;
  ReportForm form = ReportForm::text;
};

struct DiffCommand {
  DiffRequest request;
  ReportForm form = ReportForm::text;
};

using tool::CliExit;

using Command =
    std::variant<KeygenCommand, PublicKeyCommand, ReleaseCommand, VerifyCommand, ListCommand,
                 DiffCommand, PromoteRequest, RollbackRequest, GcRequest, CliExit>;

// `arguments` is the full argument list, program path first.
[[nodiscard]] Command parse_command_line(std::span<const char* const> arguments);

} // namespace ombrel::publish
