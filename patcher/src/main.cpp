// The tool's only place that prints a report or picks an exit status.

#include <ombrel/patcher/cli.hpp>
#include <ombrel/patcher/report.hpp>
#include <ombrel/patcher/run.hpp>
#include <ombrel/patcher/stdout.hpp>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <new>
#include <string>
#include <unistd.h>

namespace {

// A closed reader must show up as a failed write, not kill the process
// silently.
void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

int run_tool(int argc, char** argv) {
  ignore_broken_pipes();
  std::optional<std::string> environment_key;
  if (const char* value = std::getenv("OMBREL_MANIFEST_PUBLIC_KEY")) {
    environment_key = value;
  }
  auto parsed = ombrel::parse_args(
      std::span<const char* const>(argv, static_cast<std::size_t>(argc)), environment_key);
  if (const auto* exit = std::get_if<ombrel::CliExit>(&parsed)) {
    // The help screen goes out once; a reader that left early changes nothing.
    [[maybe_unused]] const bool written =
        ombrel::write_all(exit->status == 0 ? STDOUT_FILENO : STDERR_FILENO, exit->text);
    return exit->status;
  }
  const ombrel::Status status = ombrel::run(std::move(std::get<ombrel::Args>(parsed)));
  if (!status) {
    [[maybe_unused]] const bool written =
        ombrel::write_all(STDERR_FILENO, ombrel::render_report(status.error()));
    return 1;
  }
  return 0;
}

// Like any failed run, in one line; a constant, since memory is what ran out.
void report_out_of_memory() {
  [[maybe_unused]] const bool written = ombrel::write_all(STDERR_FILENO, "Error: out of memory\n");
}

// Written in pieces: memory may be what ran out.
void report_abnormal_end(std::string_view what) {
  for (const std::string_view piece :
       {std::string_view("internal error: "), what, std::string_view("\n")}) {
    [[maybe_unused]] const bool written = ombrel::write_all(STDERR_FILENO, piece);
  }
}

} // namespace

int main(int argc, char** argv) {
  // Nothing below throws on purpose. Memory running out is a failed run
  // like any other (101 would tell a launcher that standard output failed);
  // anything else that escapes, a broken invariant, ends the run as an
  // abnormal end, never as a crash.
  constexpr int k_run_error = 1;
  constexpr int k_abnormal_end = 101;
  try {
    return run_tool(argc, argv);
  } catch (const std::bad_alloc&) {
    report_out_of_memory();
    return k_run_error;
  } catch (const std::exception& error) {
    report_abnormal_end(error.what());
  } catch (...) {
    report_abnormal_end("unknown exception");
  }
  return k_abnormal_end;
}
