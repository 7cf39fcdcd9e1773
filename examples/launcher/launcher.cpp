// A launcher in miniature: runs ombrel-update with --json-progress, shows the
// overall percent from its events and says how the run ended.
//
//   sample-launcher /path/to/ombrel-update --install-dir game --server URL
//
// The event library is portable C++17; starting the child and reading its
// pipe are POSIX here (a Windows launcher uses CreateProcess and ReadFile).

#include <ombrel/events/read.hpp>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

extern char** environ;

namespace {

namespace events = ombrel::events;

class Launcher {
public:
  void on(const events::Event& event) {
    if (const auto* manifest = std::get_if<events::Manifest>(&event)) {
      std::printf("%llu of %llu files to update\n",
                  static_cast<unsigned long long>(manifest->changed_files),
                  static_cast<unsigned long long>(manifest->total_files));
      m_total_known = true;
    } else if (const auto* totals = std::get_if<events::Fetched>(&event)) {
      // ombrel-update's totals run across retries and never go backwards;
      // the patcher's own "progress" starts again with each attempt.
      show_percent(totals->done_bytes, totals->total_bytes);
    } else if (const auto* beat = std::get_if<events::Heartbeat>(&event)) {
      // About once a second whatever happens: a watchdog could stop a run
      // whose idle_ms grows too long.
      show_percent(beat->done_bytes, beat->total_bytes);
    } else if (const auto* retry = std::get_if<events::Retry>(&event)) {
      std::fprintf(stderr, "attempt %llu failed (%s); trying again\n",
                   static_cast<unsigned long long>(retry->attempt), retry->kind.c_str());
    } else if (const auto* error = std::get_if<events::RunError>(&event)) {
      m_failure = error->kind + (error->resumable ? "; the next run resumes" : "");
    } else if (const auto* complete = std::get_if<events::Complete>(&event)) {
      m_outcome = "'" + complete->channel + "' is at version '" + complete->version + "'";
    }
    // Messages, the checks before the manifest and event types newer than
    // this launcher need nothing here.
  }

  [[nodiscard]] const std::string& failure() const { return m_failure; }
  [[nodiscard]] const std::string& outcome() const { return m_outcome; }

private:
  void show_percent(std::uint64_t done, std::uint64_t total) {
    // Before the manifest, a total of 0 means not yet known.
    if (!m_total_known) {
      return;
    }
    // Nothing to download (total 0) means done, not a division by zero.
    const int percent = total == 0 ? 100 : static_cast<int>(done * 100 / total);
    if (percent != m_shown) {
      std::printf("%d%%\n", percent);
      std::fflush(stdout);
      m_shown = percent;
    }
  }

  bool m_total_known = false;
  int m_shown = -1;
  std::string m_outcome;
  std::string m_failure;
};

// Starts the program `arguments` name, its standard output into a pipe whose
// reading end goes to `output`; its standard error stays ours, so nothing
// has to drain it (a launcher that pipes it too must read both pipes, or a
// long report blocks the child). -1 with errno set when it cannot start.
pid_t start(std::vector<char*> arguments, int& output) {
  int ends[2];
  if (pipe(ends) != 0) {
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, ends[0]);
  posix_spawn_file_actions_addclose(&actions, ends[1]);
  arguments.push_back(nullptr);
  pid_t child = -1;
  errno = posix_spawn(&child, arguments[0], &actions, nullptr, arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  if (errno != 0) {
    close(ends[0]);
    return -1;
  }
  output = ends[0];
  return child;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: sample-launcher OMBREL-UPDATE [OPTION]...\n", stderr);
    return 2;
  }
  std::vector<char*> arguments{argv[1], const_cast<char*>("--json-progress")};
  arguments.insert(arguments.end(), argv + 2, argv + argc);
  int output = -1;
  const pid_t child = start(arguments, output);
  if (child < 0) {
    std::fprintf(stderr, "cannot run %s: %s\n", argv[1], std::strerror(errno));
    return 1;
  }

  Launcher launcher;
  events::EventReader reader;
  char buffer[65536];
  for (;;) {
    const ssize_t count = read(output, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      break;
    }
    const auto refused = reader.feed(std::string_view(buffer, static_cast<std::size_t>(count)));
    // The lines cut before a refused one are still events.
    while (auto parsed = reader.next()) {
      if (const auto* event = std::get_if<events::Event>(&*parsed)) {
        launcher.on(*event);
      } else {
        std::fprintf(stderr, "skipped a line: %s\n",
                     std::get<events::ReadError>(*parsed).chain.back().c_str());
      }
    }
    if (refused) {
      std::fprintf(stderr, "stopping the update: %s\n", refused->chain.back().c_str());
      kill(child, SIGTERM);
      break;
    }
  }
  close(output);

  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    std::printf("updated: %s\n", launcher.outcome().c_str());
    return 0;
  }
  // ombrel-update has said why on standard error, and its "error" event
  // told the kind (network, not_found, disk_full, ...) to act on. 128 + N:
  // stopped by signal N (143 for SIGTERM).
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (!launcher.failure().empty()) {
    std::fprintf(stderr, "failed as %s\n", launcher.failure().c_str());
  }
  std::fprintf(stderr, "update failed with status %d\n", code);
  return code;
}
