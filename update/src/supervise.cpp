#include <ombrel/update/supervise.hpp>

#include "child_process.hpp"
#include "delta_stage.hpp"
#include "output.hpp"
#include "signal_pipe.hpp"
#include "view.hpp"

#include <ombrel/core/error.hpp>
#include <ombrel/events/read.hpp>
#include <ombrel/tool/format.hpp>
#include <ombrel/tool/report.hpp>
#include <ombrel/tool/terminal.hpp>
#include <ombrel/update/head_and_tail.hpp>
#include <ombrel/update/receive_watch.hpp>
#include <ombrel/update/tracker.hpp>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace ombrel::update {

using tool::LineBreaks;
using tool::terminal_safe;

namespace {

using tool::render_report;

constexpr std::chrono::milliseconds k_tick{250};
// How long a patcher asked to stop may take before it is killed: enough to
// close its files, never an open-ended wait.
constexpr std::chrono::seconds k_stop_grace{5};
constexpr int k_failed = 1;
constexpr int k_abnormal_end = 101;
constexpr int k_signalled = 128;
constexpr std::string_view k_resumes = "The next run resumes where this one stopped.";
// Bytes kept of each end of the patcher's standard error: many times the
// longest report it writes.
constexpr std::size_t k_errors_kept = std::size_t{64} * 1024;

std::unique_ptr<View> choose_view(const UpdateArgs& args, std::chrono::seconds stall_notice) {
  if (args.json_progress) {
    return make_event_view(stall_notice);
  }
  if (::isatty(STDOUT_FILENO) == 1) {
    return make_terminal_view(tool::colour_wanted() ? Colour::on : Colour::off, stall_notice);
  }
  return make_text_view(stall_notice);
}

// The stall notice comes before the timeout ends the run, never after.
std::chrono::seconds stall_notice_after(const UpdateArgs& args) {
  if (!args.stall_timeout) {
    return k_stall_notice;
  }
  return std::min(k_stall_notice, std::max(std::chrono::seconds(1), *args.stall_timeout / 2));
}

std::vector<std::string> patcher_argv(const UpdateArgs& args) {
  std::vector<std::string> argv{args.program};
  if (!args.json_progress) {
    argv.emplace_back("--json-progress");
  }
  argv.insert(argv.end(), args.patcher_arguments.begin(), args.patcher_arguments.end());
  return argv;
}

// One run of the patcher, from its start to the end of its output.
class Supervisor {
public:
  Supervisor(const UpdateArgs& args, ChildProcess child, SignalPipe& signals, View& view)
      : m_args(args), m_child(std::move(child)), m_signals(signals), m_view(view),
        m_tracker(Clock::now()), m_receipts(m_child.pid) {}

  int run();

  // The patcher rejected its command line. The usage line it printed names
  // the --json-progress we added; its report is only faithful to what the
  // user typed without it.
  [[nodiscard]] bool rejected_added_options() const noexcept { return m_rejected; }

private:
  void read_output();
  void read_errors();
  void take_signals();
  void tick();
  void stop_patcher(int signal);
  void kill_when_past_grace(Clock::time_point now);
  Result<int> reap();
  void lose_output();
  int finish(int wait_status);

  const UpdateArgs& m_args;
  ChildProcess m_child;
  SignalPipe& m_signals;
  View& m_view;
  RunTracker m_tracker;
  ReceiveWatch m_receipts;
  events::EventReader m_reader;
  HeadAndTail m_errors{k_errors_kept};
  // Set when the patcher's output could not be read as event lines.
  std::optional<Error> m_unreadable;
  // Set once the patcher was asked to stop: then it has until then.
  std::optional<Clock::time_point> m_stop_deadline;
  bool m_killed = false;
  bool m_stalled = false;
  std::optional<int> m_interrupted_by;
  bool m_heard_lines = false;
  bool m_rejected = false;
  bool m_output_lost = false;
  // errno's text when standard output refused a write.
  std::string m_output_error;
};

int Supervisor::run() {
  auto next_tick = Clock::now() + k_tick;
  while ((m_child.out || m_child.err) && !m_killed) {
    std::array<pollfd, 3> fds{{{m_child.out.get(), POLLIN, 0},
                               {m_child.err.get(), POLLIN, 0},
                               {m_signals.fd(), POLLIN, 0}}};
    const auto wait =
        std::chrono::duration_cast<std::chrono::milliseconds>(next_tick - Clock::now());
    const int ready =
        ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(wait.count(), 0)));
    if (ready < 0 && errno != EINTR) {
      stop_patcher(SIGTERM);
      break;
    }
    if (ready > 0) {
      if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        read_output();
      }
      if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        read_errors();
      }
      if ((fds[2].revents & POLLIN) != 0) {
        take_signals();
      }
    }
    if (Clock::now() >= next_tick) {
      tick();
      next_tick = Clock::now() + k_tick;
    }
  }
  // A terminal's Ctrl-C reaches the patcher and us together; the patcher's
  // end may be seen before our handler's byte, which is there by now.
  take_signals();
  const Result<int> status = reap();
  if (!status) {
    [[maybe_unused]] const bool written = write_all(STDERR_FILENO, render_report(status.error()));
    return k_failed;
  }
  return finish(*status);
}

// What the patcher wrote carries what the server sent (a hostile manifest
// path, a redirect's address); on a terminal its control characters are
// shown, never obeyed. Anywhere else it passes byte for byte.
void relay_to_stderr(std::string_view text) {
  const std::string shown =
      ::isatty(STDERR_FILENO) == 1 ? terminal_safe(text, LineBreaks::kept) : std::string(text);
  [[maybe_unused]] const bool written = write_all(STDERR_FILENO, shown);
}

// The reader's error as a chain of this tool's own, for its report.
Error as_error(const events::ReadError& read_error) {
  auto link = read_error.chain.rbegin();
  Error error(*link);
  while (++link != read_error.chain.rend()) {
    error = Error(*link, std::move(error));
  }
  return error;
}

// Reads what one poll said is there; the pipe is closed at its end.
void read_available(UniqueFd& fd, std::string& into) {
  std::array<char, 65536> buffer{};
  const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
  if (got < 0 && errno == EINTR) {
    return;
  }
  if (got <= 0) {
    fd.reset();
    return;
  }
  into.append(buffer.data(), static_cast<std::size_t>(got));
}

void Supervisor::read_output() {
  std::string bytes;
  read_available(m_child.out, bytes);
  const std::optional<events::ReadError> refused = m_reader.feed(bytes);
  while (auto line = m_reader.next_line()) {
    const events::ParsedLine parsed = events::parse_event(*line);
    if (const auto* error = std::get_if<events::ReadError>(&parsed)) {
      relay_to_stderr("ombrel-update: ignored a line from the patcher: " + error->chain.back() +
                      "\n");
      continue;
    }
    const auto& event = std::get<events::Event>(parsed);
    const auto now = Clock::now();
    m_heard_lines = true;
    m_tracker.on_event(event, now);
    if (!m_output_lost && !m_view.on_line(*line, event, m_tracker, now)) {
      lose_output();
    }
  }
  if (refused && !m_unreadable) {
    m_unreadable = as_error(*refused).context("read the patcher's output");
    stop_patcher(SIGTERM);
  }
}

void Supervisor::read_errors() {
  std::string bytes;
  read_available(m_child.err, bytes);
  m_errors.append(bytes);
}

void Supervisor::take_signals() {
  for (const int signal : m_signals.take()) {
    if (!m_interrupted_by) {
      m_interrupted_by = signal;
    }
    // The same signal the user sent: a terminal's Ctrl-C may have reached
    // the patcher already, which changes nothing.
    stop_patcher(signal);
  }
}

void Supervisor::tick() {
  const auto now = Clock::now();
  if (m_tracker.waits_on_network()) {
    m_tracker.on_receipt(m_receipts.look(), now);
  }
  if (!m_output_lost && !m_view.on_tick(m_tracker, now)) {
    lose_output();
  }
  const auto waiting = m_tracker.waiting_for(now);
  if (m_args.stall_timeout && waiting && *waiting >= *m_args.stall_timeout && !m_stop_deadline) {
    m_stalled = true;
    stop_patcher(SIGTERM);
  }
  kill_when_past_grace(now);
}

void Supervisor::lose_output() {
  m_output_error = last_os_error().message();
  m_output_lost = true;
  stop_patcher(SIGTERM);
}

void Supervisor::stop_patcher(int signal) {
  if (!m_stop_deadline) {
    m_stop_deadline = Clock::now() + k_stop_grace;
  }
  ::kill(m_child.pid, signal);
}

// A patcher that ignores being asked to stop would otherwise run on
// unwatched; past the grace it is killed and the run reported as stopped.
void Supervisor::kill_when_past_grace(Clock::time_point now) {
  if (m_stop_deadline && now >= *m_stop_deadline && !m_killed) {
    m_killed = true;
    ::kill(m_child.pid, SIGKILL);
  }
}

// Waits for the patcher's end. One that closed its output without ending is
// watched as before: silent, it stalls; signals still stop it; asked to stop,
// it gets its grace, then is killed.
Result<int> Supervisor::reap() {
  constexpr std::chrono::milliseconds k_look_again{20};
  auto next_tick = Clock::now() + k_tick;
  while (!m_killed) {
    int status = 0;
    const pid_t ended = ::waitpid(m_child.pid, &status, WNOHANG);
    if (ended == m_child.pid) {
      return status;
    }
    if (ended < 0 && errno != EINTR) {
      return fail(last_os_error().context("wait for process " + std::to_string(m_child.pid)));
    }
    pollfd signals{m_signals.fd(), POLLIN, 0};
    if (::poll(&signals, 1, static_cast<int>(k_look_again.count())) > 0) {
      take_signals();
    }
    if (Clock::now() >= next_tick) {
      tick();
      next_tick = Clock::now() + k_tick;
    }
  }
  return wait_for_exit(m_child.pid);
}

int Supervisor::finish(int wait_status) {
  const auto tell = [](const std::string& text) {
    [[maybe_unused]] const bool written = write_all(STDERR_FILENO, text);
  };
  if (m_output_lost) {
    tell("failed printing to stdout: " + m_output_error + "\n");
    return k_abnormal_end;
  }
  constexpr int k_usage_error = 2;
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == k_usage_error && !m_heard_lines &&
      !m_args.json_progress && !m_interrupted_by) {
    m_rejected = true;
    return k_usage_error;
  }
  if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0 && !m_stalled && !m_unreadable) {
    // Even after a Ctrl-C: the patcher got to the end first.
    const bool shown = m_view.on_success(m_tracker, Clock::now());
    relay_to_stderr(m_errors.text());
    return shown ? 0 : k_abnormal_end;
  }
  [[maybe_unused]] const bool shown = m_view.on_failure();
  relay_to_stderr(m_errors.text());
  const std::string killed = m_killed ? "The patcher did not stop within " +
                                            std::to_string(k_stop_grace.count()) +
                                            " s, so it was killed.\n"
                                      : "";
  // Whatever the patcher's status: a run we stopped did not succeed.
  if (m_unreadable) {
    tell(render_report(*m_unreadable) + killed + std::string(k_resumes) + "\n");
    return k_failed;
  }
  if (m_stalled) {
    const std::string seconds = std::to_string(m_args.stall_timeout->count());
    tell("Error: no data arrived for " + seconds +
         " s, so the patcher was stopped (--stall-timeout " + seconds + ")\n" + killed +
         std::string(k_resumes) + "\n");
    return k_failed;
  }
  if (WIFEXITED(wait_status)) {
    return WEXITSTATUS(wait_status);
  }
  const int signal = WTERMSIG(wait_status);
  if (m_interrupted_by) {
    tell("Interrupted: the patcher was stopped.\n" + killed + std::string(k_resumes) + "\n");
    return k_signalled + *m_interrupted_by;
  }
  tell("Error: the patcher was ended by signal " + std::to_string(signal) + "\n" + killed +
       std::string(k_resumes) + "\n");
  return k_signalled + signal;
}

} // namespace

int supervise(const UpdateArgs& args, const std::filesystem::path& patcher) {
  // Before the signal pipe: Ctrl-C ends the delta step at once, which
  // leaves at most its temporary, removed by the next run.
  run_delta_stage(args);
  Result<SignalPipe> signals = SignalPipe::install();
  if (!signals) {
    [[maybe_unused]] const bool written = write_all(STDERR_FILENO, render_report(signals.error()));
    return k_failed;
  }
  Result<ChildProcess> child = spawn_with_pipes(patcher, patcher_argv(args));
  if (!child) {
    [[maybe_unused]] const bool written = write_all(STDERR_FILENO, render_report(child.error()));
    return k_failed;
  }
  const std::unique_ptr<View> view = choose_view(args, stall_notice_after(args));
  Supervisor supervisor(args, std::move(*child), *signals, *view);
  const int status = supervisor.run();
  if (!supervisor.rejected_added_options()) {
    return status;
  }
  // A rejected command line does nothing at all, so asking again with the
  // user's options alone is safe; their lines, if any, pass through as is.
  UpdateArgs as_typed = args;
  as_typed.json_progress = true;
  Result<ChildProcess> again = spawn_with_pipes(patcher, patcher_argv(as_typed));
  if (!again) {
    [[maybe_unused]] const bool written = write_all(STDERR_FILENO, render_report(again.error()));
    return k_failed;
  }
  const std::unique_ptr<View> passed_on = make_event_view(stall_notice_after(args));
  return Supervisor(as_typed, std::move(*again), *signals, *passed_on).run();
}

} // namespace ombrel::update
