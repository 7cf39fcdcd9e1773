#pragma once

#include <ombrel/publisher/catalog.hpp>
#include <ombrel/publisher/collect_garbage.hpp>
#include <ombrel/publisher/push.hpp>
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

// The store's credentials and region are for the tool to find.
struct PushCommand {
  std::filesystem::path out;
  objstore::BucketLocation location;
  std::string endpoint;
  std::optional<std::string> region;
  std::optional<std::string> profile;
  objstore::Addressing addressing = objstore::Addressing::path;
  Visibility visibility = Visibility::private_objects;
  ManifestEncoding manifest_encoding = ManifestEncoding::identity;
  std::size_t jobs = 8;
  bool dry_run = false;
  // Then remove the bucket's unnamed blobs older than the grace period.
  bool collect_garbage = false;
  std::uint64_t grace_seconds = k_default_grace_seconds;
  // A request moving less than 1 KiB a second for this long fails.
  std::uint32_t stall_seconds = 60;
};

using tool::CliExit;

using Command =
    std::variant<KeygenCommand, PublicKeyCommand, ReleaseCommand, VerifyCommand, ListCommand,
                 DiffCommand, PromoteRequest, RollbackRequest, GcRequest, PushCommand, CliExit>;

// `arguments` is the full argument list, program path first.
[[nodiscard]] Command parse_command_line(std::span<const char* const> arguments);

} // namespace ombrel::publish
