// The tool's only place that prints or picks an exit status.

#include <ombrel/core/error.hpp>
#include <ombrel/core/server_layout.hpp>
#include <ombrel/core/utf8.hpp>
#include <ombrel/publisher/catalog.hpp>
#include <ombrel/publisher/cli.hpp>
#include <ombrel/publisher/collect_garbage.hpp>
#include <ombrel/publisher/progress_view.hpp>
#include <ombrel/publisher/push.hpp>
#include <ombrel/publisher/release.hpp>
#include <ombrel/publisher/release_text.hpp>
#include <ombrel/publisher/release_time.hpp>
#include <ombrel/publisher/remote_gc.hpp>
#include <ombrel/publisher/repair.hpp>
#include <ombrel/publisher/republish.hpp>
#include <ombrel/publisher/signing_key.hpp>
#include <ombrel/publisher/verify.hpp>
#include <ombrel/tool/abnormal_end.hpp>
#include <ombrel/tool/open_file_limit.hpp>
#include <ombrel/tool/output.hpp>
#include <ombrel/tool/report.hpp>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace {

using namespace ombrel;
using namespace ombrel::publish;
using tool::write_stderr;
using tool::write_stdout_or_exit;

// The single exit status for every failure that a command returns.
constexpr int k_failure = 1;

// Runs `task` with its progress on standard error, and clears any status line
// away before the caller prints the result or an error report.
template <class Task>
auto with_progress(Task&& task) {
  const std::unique_ptr<ProgressView> view = make_standard_error_view();
  // The task gets the view's observer; the result comes back whole, success or failure, so the
  // view is finished before anyone prints.
  auto result = std::forward<Task>(task)(view->observer());
  view->finish();
  return result;
}

Status keygen(const KeygenCommand& command) {
  const SigningKey key = OMBREL_TRY(SigningKey::generate());
  // The public key is printed only after the private key file has been written.
  OMBREL_TRY(key.write_new_file(command.private_key));
  write_stdout_or_exit(key.public_key() + "\n");
  return {};
}

Status print_public_key(const PublicKeyCommand& command) {
  const SigningKey key = OMBREL_TRY(SigningKey::load(command.private_key));
  write_stdout_or_exit(key.public_key() + "\n");
  return {};
}

Status verify(const VerifyCommand& command) {
  const VerifyRequest& request = command.request;
  VerifyReport report;
  std::vector<std::string> repaired;
  if (request.repair_source) {
    // With a repair source, blobs are repaired and the report is the one taken after the repair,
    // so problems it fixed no longer count.
    RepairSummary repair = OMBREL_TRY(with_progress([&](const ProgressObserver& observe) {
      return repair_blobs({.out = request.out,
                           .source = *request.repair_source,
                           .channel = request.channel,
                           .public_key = request.public_key},
                          observe);
    }));
    repaired = std::move(repair.repaired);
    for (const std::string& blob : repaired) {
      // Repair lines are printed only in text form; in JSON form the repaired names go to
      // verify_json instead.
      if (command.form == ReportForm::text) {
        write_stdout_or_exit("repair   blobs/" + blob + ": written again from " +
                             display_path(*request.repair_source) + "\n");
      }
    }
    for (const std::string& blob : repair.repaired_indexes) {
      // Repaired blobs are listed as bare digests, repaired indexes as digest plus the chunk index
      // suffix.
      const std::string index = blob + std::string(server_layout::k_chunk_index_suffix);
      if (command.form == ReportForm::text) {
        write_stdout_or_exit("repair   blobs/" + index + ": written again from its blob\n");
      }
      repaired.push_back(index);
    }
    report = std::move(repair.after);
  } else {
    report = OMBREL_TRY(with_progress(
        [&](const ProgressObserver& observe) { return verify_out(request, observe); }));
  }
  write_stdout_or_exit(command.form == ReportForm::json ? verify_json(report, repaired)
                                                        : verify_text(report));
  // The report is printed first, then failure, so a broken OUT exits with k_failure after showing
  // its problems.
  if (!report.problems.empty()) {
    return fail(problem_count(report.problems.size()) + " in " + display_path(request.out) +
                "; a patcher would fail on them");
  }
  return {};
}

// Whole seconds since the Unix epoch, from the system clock.
std::uint64_t now_unix() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

Status release(ReleaseRequest request) {
  std::optional<std::string_view> source_date_epoch;
  // When set, SOURCE_DATE_EPOCH goes to release_time, which picks created_unix; now_unix is read
  // separately from the clock.
  if (const char* value = std::getenv("SOURCE_DATE_EPOCH")) {
    source_date_epoch = value;
  }
  request.created_unix =
      OMBREL_TRY(release_time(source_date_epoch, std::chrono::system_clock::now()));
  request.now_unix = now_unix();
  // The listing holds each directory of the source open until its files are read.
  tool::raise_open_file_limit();
  // The Result is kept unchecked until the view has finished, so an error report is printed after
  // the status line is cleared.
  const auto summary = with_progress(
      [&](const ProgressObserver& observe) { return publish_release(request, observe); });
  write_stdout_or_exit(summary_text(request, OMBREL_TRY(summary)));
  return {};
}

Status push(const PushCommand& command) {
  const objstore::CredentialSources sources = objstore::process_credential_sources(command.profile);
  objstore::StoreConfig store{
      .endpoint = command.endpoint,
      .addressing = command.addressing,
      .region = OMBREL_TRY_CONTEXT(objstore::find_region(sources, command.region),
                                   "find the region to sign for"),
      .credentials =
          OMBREL_TRY_CONTEXT(objstore::find_credentials(sources), "find credentials for the store"),
      .location = command.location,
      .stall_seconds = command.stall_seconds};
  // Printed before each key that push_to_bucket reports.
  const std::string verb = command.dry_run ? "would upload " : "upload   ";
  const PushRequest request{.out = command.out,
                            .store = store,
                            .visibility = command.visibility,
                            .manifest_encoding = command.manifest_encoding,
                            .jobs = command.jobs,
                            .dry_run = command.dry_run,
                            .grace_seconds = command.grace_seconds,
                            .now_unix = now_unix()};
  PushSummary summary = OMBREL_TRY(with_progress([&](const ProgressObserver& observe) {
    return push_to_bucket(request, observe, [&](std::string_view key) {
      write_stdout_or_exit(verb + std::string(key) + "\n");
    });
  }));
  write_stdout_or_exit(push_summary_text(summary));
  // Remote gc runs only after the push succeeded, takes the store config over, and reads the clock
  // again for its own grace checks.
  if (command.collect_garbage) {
    const RemoteGcRequest gc{.store = std::move(store),
                             .dry_run = command.dry_run,
                             .grace_seconds = command.grace_seconds,
                             .now_unix = now_unix(),
                             .pushed_blob_keys = std::move(summary.named_blob_keys)};
    write_stdout_or_exit(remote_gc_text(OMBREL_TRY(with_progress(
        [&](const ProgressObserver& observe) { return collect_remote_garbage(gc, observe); }))));
  }
  return {};
}

// Dispatches at compile time on the command's type. The static_assert in the last branch makes a
// command type with no branch of its own fail to compile.
Status run_command(const Command& command) {
  return std::visit(
      [](const auto& request) -> Status {
        using Request = std::decay_t<decltype(request)>;
        if constexpr (std::is_same_v<Request, KeygenCommand>) {
          return keygen(request);
        } else if constexpr (std::is_same_v<Request, PublicKeyCommand>) {
          return print_public_key(request);
        } else if constexpr (std::is_same_v<Request, ReleaseCommand>) {
          return release(request.request);
        } else if constexpr (std::is_same_v<Request, VerifyCommand>) {
          return verify(request);
        } else if constexpr (std::is_same_v<Request, ListCommand>) {
          write_stdout_or_exit(OMBREL_TRY(
              request.form == ReportForm::json ? list_json(request.out) : list_text(request.out)));
          return {};
        } else if constexpr (std::is_same_v<Request, DiffCommand>) {
          write_stdout_or_exit(OMBREL_TRY(request.form == ReportForm::json
                                              ? diff_json(request.request)
                                              : diff_text(request.request)));
          return {};
        } else if constexpr (std::is_same_v<Request, PromoteRequest>) {
          // The request arrives const, so a copy carries the current time.
          PromoteRequest timed = request;
          timed.now_unix = now_unix();
          write_stdout_or_exit(republish_text(
              "promoted", OMBREL_TRY(with_progress([&](const ProgressObserver& observe) {
                return promote_release(timed, observe);
              }))));
          return {};
        } else if constexpr (std::is_same_v<Request, RollbackRequest>) {
          RollbackRequest timed = request;
          timed.now_unix = now_unix();
          write_stdout_or_exit(republish_text(
              "rolled back", OMBREL_TRY(with_progress([&](const ProgressObserver& observe) {
                return roll_back_release(timed, observe);
              }))));
          return {};
        } else if constexpr (std::is_same_v<Request, GcRequest>) {
          GcRequest timed = request;
          timed.now_unix = now_unix();
          write_stdout_or_exit(gc_text(OMBREL_TRY(with_progress(
              [&](const ProgressObserver& observe) { return collect_garbage(timed, observe); }))));
          return {};
        } else if constexpr (std::is_same_v<Request, PushCommand>) {
          return push(request);
        } else {
          static_assert(std::is_same_v<Request, CliExit>);
          // Unreached from run_tool, which handles CliExit before calling here.
          return {};
        }
      },
      command);
}

int run_tool(int argc, char** argv) {
  tool::open_missing_standard_streams();
  tool::ignore_broken_pipes();
  const auto command =
      parse_command_line(std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
  // The parser's own exit (such as help text) goes to standard output with status 0 and to
  // standard error otherwise, with no command run.
  if (const auto* exit = std::get_if<CliExit>(&command)) {
    if (exit->status == 0) {
      write_stdout_or_exit(exit->text);
    } else {
      write_stderr(exit->text);
    }
    return exit->status;
  }
  const Status status = run_command(command);
  if (!status) {
    // Every command error is rendered here once, and the tool exits with k_failure.
    write_stderr(tool::render_report(status.error()));
    return k_failure;
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  // run_tool's return value becomes the process's exit status.
  return ombrel::tool::run_guarded([&] { return run_tool(argc, argv); });
}
