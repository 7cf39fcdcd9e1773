// The tool's only place that prints a report or picks an exit status, and
// the one that gives the engine its network.

#include "http_fetcher.hpp"

#include <ombrel/patcher/run.hpp>
#include <ombrel/patcher_cli/parse_args.hpp>
#include <ombrel/tool/abnormal_end.hpp>
#include <ombrel/tool/home_directory.hpp>
#include <ombrel/tool/open_file_limit.hpp>
#include <ombrel/tool/output.hpp>
#include <ombrel/tool/report.hpp>

#include <cstdlib>
#include <new>
#include <string>
#include <unistd.h>

namespace {

int run_tool(int argc, char** argv) {
  ombrel::tool::open_missing_standard_streams();
  ombrel::tool::ignore_broken_pipes();
  ombrel::tool::raise_open_file_limit();
  std::optional<std::string> environment_key;
  if (const char* value = std::getenv("OMBREL_MANIFEST_PUBLIC_KEY")) {
    environment_key = value;
  }
  auto parsed = ombrel::parse_args(
      std::span<const char* const>(argv, static_cast<std::size_t>(argc)), environment_key);
  if (const auto* exit = std::get_if<ombrel::tool::CliExit>(&parsed)) {
    // The help screen goes out once; a reader that left early changes nothing.
    [[maybe_unused]] const bool written =
        ombrel::tool::write_all(exit->status == 0 ? STDOUT_FILENO : STDERR_FILENO, exit->text);
    return exit->status;
  }
  // A progress line that cannot be written ends the process at once.
  ombrel::HttpFetcher fetcher;
  const ombrel::Status status =
      ombrel::run(std::move(std::get<ombrel::Args>(parsed)), fetcher,
                  ombrel::tool::home_directory(), ombrel::tool::write_stdout_or_exit);
  if (!status) {
    ombrel::tool::write_stderr(ombrel::tool::render_report(status.error()));
    return 1;
  }
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  // Memory running out is a failed run like any other (101 would tell a
  // launcher that standard output failed), reported in one constant line.
  constexpr int k_run_error = 1;
  return ombrel::tool::run_guarded([&] {
    try {
      return run_tool(argc, argv);
    } catch (const std::bad_alloc&) {
      ombrel::tool::write_stderr("Error: out of memory\n");
      return k_run_error;
    }
  });
}
